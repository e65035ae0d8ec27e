# The start and stop sequences and the global allocation operators; they
# reach every other module, so they come last.
kiln_module(startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KilnStartup.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../KMemNew.cpp
  DEPS core mem str cmd rgn comp lock)
