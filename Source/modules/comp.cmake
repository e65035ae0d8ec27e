# The compressor: the method-mask dispatcher, zlib and bzip2 through their
# libraries, and the library's own Huffman, ADPCM and zero-run coders.
# zlib blocks are expanded by libdeflate where the build has it, which
# decodes a whole buffer at a time several times faster than zlib's inflate.
find_package(ZLIB REQUIRED)
# Windows builds take libbz2 from the build tree's own cross build of it
# (scripts/build-bzip2-mingw, from Debian's source package, made once per
# build folder); where that cannot be had, the bzip2 method is unavailable.
if(WIN32)
  set(kiln_bzip2_root ${PROJECT_BINARY_DIR}/deps/bzip2)
  if(NOT EXISTS ${kiln_bzip2_root}/lib/libbz2.a)
    message(STATUS "Building libbz2 for ${CMAKE_SYSTEM_PROCESSOR} from the bzip2 source package")
    execute_process(
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-bzip2-mingw ${CMAKE_C_COMPILER} ${CMAKE_AR} ${kiln_bzip2_root}
      RESULT_VARIABLE kiln_bzip2_result)
    if(NOT kiln_bzip2_result EQUAL 0)
      message(WARNING "libbz2 could not be built for this target: the bzip2 method is unavailable in this build")
    endif()
  endif()
  if(EXISTS ${kiln_bzip2_root}/lib/libbz2.a)
    set(BZIP2_INCLUDE_DIR ${kiln_bzip2_root}/include CACHE PATH "" FORCE)
    set(BZIP2_LIBRARY_RELEASE ${kiln_bzip2_root}/lib/libbz2.a CACHE FILEPATH "" FORCE)
  endif()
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
