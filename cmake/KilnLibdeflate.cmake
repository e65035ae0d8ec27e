# libdeflate (Debian's libdeflate-dev): whole-buffer DEFLATE decoding and a
# CRC-32 with the processor's carry-less multiply. Every Linux build needs
# it; a Windows build (no mingw package of it) goes without, and then
# expands zlib blocks with zlib's inflate and takes zlib's crc32.
#
# Sets KILN_LIBDEFLATE_LIBS, the plain library name "deflate" (so the
# installed CMake package and kiln.pc carry it as -ldeflate) or nothing, and
# KILN_HAVE_LIBDEFLATE, 1 or 0, for the modules' compile definitions.
include_guard(DIRECTORY)
find_path(KILN_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(KILN_LIBDEFLATE_LIBRARY deflate)
if(KILN_LIBDEFLATE_INCLUDE_DIR AND KILN_LIBDEFLATE_LIBRARY)
  set(KILN_LIBDEFLATE_LIBS deflate)
  set(KILN_HAVE_LIBDEFLATE 1)
elseif(WIN32)
  set(KILN_LIBDEFLATE_LIBS "")
  set(KILN_HAVE_LIBDEFLATE 0)
else()
  message(FATAL_ERROR "libdeflate not found: run scripts/install-deps (Debian package libdeflate-dev)")
endif()
