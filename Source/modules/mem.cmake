# The memory manager.
kiln_module(mem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KMem3.cpp
  DEPS core)
