# The core: the platform layer, error codes and display, error and crash
# logs, stack walks and mini-dumps, debug logs, and the options.
find_package(Threads REQUIRED)
set(kiln_core_platform ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM})
kiln_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KErr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KErrLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KErrTrace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KLog.cpp
    ${kiln_core_platform}/KPlatCrash.cpp
    ${kiln_core_platform}/KPlatDebugHelp.cpp
    ${kiln_core_platform}/KPlatDiag.cpp
    ${kiln_core_platform}/KPlatMiniDump.cpp
    ${kiln_core_platform}/KPlatMsgBox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KOpt.cpp
    ${kiln_core_platform}/KPlatBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/KPlatErrno.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/KPlatResourceTables.cpp
    ${kiln_core_platform}/KPlatResource.cpp
    ${kiln_core_platform}/KPlatFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/KPlatFolder.cpp
    ${kiln_core_platform}/KPlatMem.cpp
    ${kiln_core_platform}/KPlatCritSect.cpp
    ${kiln_core_platform}/KPlatFastLock.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS})
