# Cross build for 32-bit Windows (i686) with Debian's mingw-w64 compilers.
set(KILN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
