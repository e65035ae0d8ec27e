# The command-line parser and the platform services it needs.
kiln_module(cmd
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KCmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatCmdLine.cpp
  DEPS core mem str)
