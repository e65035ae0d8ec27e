# Events, and the window-message layer over the platform's own message
# queues and window table.
kiln_module(evt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KEvt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KWnd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatWindow.cpp
  DEPS core mem)
