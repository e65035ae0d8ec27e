# The compressor: the method-mask dispatcher, zlib and bzip2 through their
# libraries, and the library's own Huffman, ADPCM and zero-run coders.
# zlib blocks are expanded by libdeflate where the build has it, which
# decodes a whole buffer at a time several times faster than zlib's inflate.
find_package(ZLIB REQUIRED)
# Windows builds take libbz2 from the build tree's own cross build of it
# (scripts/build-bzip2-mingw); without it, the bzip2 method is unavailable.
if(WIN32)
  find_package(BZip2)
else()
  find_package(BZip2 REQUIRED)
endif()
set(kiln_comp_bzip2 "")
if(BZIP2_FOUND)
  set(kiln_comp_bzip2 BZip2::BZip2)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KilnLibdeflate.cmake)
kiln_module(comp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KComp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompLibs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompHuffman.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompAdpcm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompSparse.cpp
  DEPS core mem
  LIBS ZLIB::ZLIB ${kiln_comp_bzip2} ${KILN_LIBDEFLATE_LIBS})
if(NOT BZIP2_FOUND)
  target_compile_definitions(kiln_obj_comp PRIVATE KILN_HAVE_BZIP2=0)
endif()
target_compile_definitions(kiln_obj_comp PRIVATE KILN_HAVE_LIBDEFLATE=${KILN_HAVE_LIBDEFLATE})
