# The start and stop sequences; they reach every other module.
kiln_module(startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KilnStartup.cpp
  DEPS core mem memnew str cmd rgn evt comp lock reg file)
