# What the two mingw-w64 toolchain files share. The including file sets
# KILN_MINGW_TRIPLET (i686-w64-mingw32 or x86_64-w64-mingw32) and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# The posix thread model, so std::mutex and std::thread exist.
set(CMAKE_C_COMPILER ${KILN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KILN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KILN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KILN_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KILN_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${KILN_MINGW_TRIPLET}-nm CACHE FILEPATH "")

# Libraries and headers come from the target's root only (zlib from
# libz-mingw-w64-dev lives there); programs run at build time from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KILN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not answer with the host's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KILN_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Everything linked in: the programs need no DLL beside them under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# FindZLIB would pick the DLL's import library otherwise.
set(ZLIB_USE_STATIC_LIBS ON)
