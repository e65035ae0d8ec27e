# Folder listing over the platform's find-first / find-next calls.
kiln_module(dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../W32/KDir.cpp
  DEPS core mem str)
