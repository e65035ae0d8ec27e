# Archives: the KAR format and its cipher, reading stored files, and the
# registry of open archives with the search of names through it. The CRC-32
# of the read check comes from libdeflate where the build has it (the value
# zlib's crc32 gives).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KilnLibdeflate.cmake)
kiln_module(file
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KFileFormat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFileData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFileRead.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFileThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFileAudio.cpp
  DEPS core mem str iounit comp lock big
  LIBS ZLIB::ZLIB ${KILN_LIBDEFLATE_LIBS})
target_compile_definitions(kiln_obj_file PRIVATE KILN_HAVE_LIBDEFLATE=${KILN_HAVE_LIBDEFLATE})
