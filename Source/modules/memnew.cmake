# The program's global allocation and release operators, routed through the
# heap. A program gets them by linking this module (or Kiln); the library's
# own test suites do not, so that a suite can stop and restart the heap.
kiln_module(memnew
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KMemNew.cpp
  DEPS core mem)
