# I/O units: the stacked random-access file units and streams.
kiln_module(iounit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../IOUnit/IOUnit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../IOUnit/IOFileUnit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../IOUnit/IOUnbufferedFileUnit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../IOUnit/IOAlignUnit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../IOUnit/IOARC4Unit.cpp
  DEPS core mem str)
