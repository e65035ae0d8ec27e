# Registry settings, with the platform's two hives underneath.
kiln_module(reg
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KReg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatRegistry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatHive.cpp
  DEPS core mem str)
