# Symbol services for programs: capturing stacks and naming addresses, with
# the string table as their cache.
kiln_module(errsym
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KErrSymbols.cpp
  DEPS core mem str)
