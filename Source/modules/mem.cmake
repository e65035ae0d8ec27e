# The memory manager.
kiln_module(mem
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KMem3.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMemAlign.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMemTracked.cpp
  DEPS core)
