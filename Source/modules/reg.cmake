# Registry settings, with the platform's two hives underneath: on Linux two
# text files (the hive text format is Linux's alone), on Windows the system's
# registry.
set(kiln_reg_sources
  ${CMAKE_CURRENT_LIST_DIR}/../KReg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatRegistry.cpp)
if(KILN_PLATFORM STREQUAL "posix")
  list(APPEND kiln_reg_sources ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatHive.cpp)
endif()
kiln_module(reg
  SOURCES ${kiln_reg_sources}
  DEPS core mem str)
