# The string library: string functions and formatted print, hashes and the
# string table, and character-set conversion.
kiln_module(str
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KStr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KStrPrintf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KStrHash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KStrConv.cpp
  DEPS core mem)
