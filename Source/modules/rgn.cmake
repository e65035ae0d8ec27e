# Regions: sets of rectangles with parameters.
kiln_module(rgn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../KRgn.cpp
  DEPS core mem)
