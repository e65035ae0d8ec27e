# The memory manager.
kiln_module(mem
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KMem3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatMemAlign.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatMemTracked.cpp
  DEPS core)
