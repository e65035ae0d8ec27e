# Archives: the KAR format, its cipher and the look-up of names in one
# archive's tables, read through the I/O units.
kiln_module(file
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KFileFormat.cpp
  DEPS core mem str iounit)
