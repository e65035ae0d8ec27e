# The zip reader: stored and deflated entries of zip archives through one
# process-wide name directory.
find_package(ZLIB REQUIRED)
kiln_module(zip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KZip.cpp
  DEPS core mem str
  LIBS ZLIB::ZLIB)
