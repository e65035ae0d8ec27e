# The core: the platform layer, error codes and display, error and crash
# logs, stack walks and mini-dumps, debug logs, and the options.
find_package(Threads REQUIRED)
kiln_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KErr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KErrLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KErrTrace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatCrash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatDebugHelp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatDiag.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMiniDump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMsgBox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KOpt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatResource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatCritSect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatFastLock.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS})
