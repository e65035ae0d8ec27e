# The compressor: the method-mask dispatcher, zlib and bzip2 through their
# libraries, and the library's own Huffman, ADPCM and zero-run coders.
# zlib blocks are expanded by libdeflate, which decodes a whole buffer at a
# time several times faster than zlib's streaming inflate.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KilnLibdeflate.cmake)
kiln_module(comp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KComp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompLibs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompHuffman.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompAdpcm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KCompSparse.cpp
  DEPS core mem
  LIBS ZLIB::ZLIB BZip2::BZip2 deflate)
