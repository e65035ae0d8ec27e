# The core: the platform layer, error codes and display, and the options.
find_package(Threads REQUIRED)
kiln_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KErr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KOpt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatMem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatCritSect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatFastLock.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS})
