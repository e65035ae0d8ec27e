# libdeflate (Debian's libdeflate-dev): whole-buffer DEFLATE decoding and a
# CRC-32 with the processor's carry-less multiply. Modules name it by its
# plain library name, "deflate", so the installed CMake package and kiln.pc
# carry it as -ldeflate; this only makes a missing library fail at configure
# time rather than at link time.
include_guard(GLOBAL)
find_path(KILN_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(KILN_LIBDEFLATE_LIBRARY deflate)
if(NOT KILN_LIBDEFLATE_INCLUDE_DIR OR NOT KILN_LIBDEFLATE_LIBRARY)
  message(FATAL_ERROR "libdeflate not found: run scripts/install-deps (Debian package libdeflate-dev)")
endif()
