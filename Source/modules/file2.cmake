# The second file layer: the file map and name resolution over loose files,
# per-file wrappers, zip and KAR archives, and its file handles with
# asynchronous reads.
find_package(ZLIB REQUIRED)
kiln_module(file2
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KFile2Map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KFile2.cpp
  DEPS core mem str lock file zip dir
  LIBS ZLIB::ZLIB)
