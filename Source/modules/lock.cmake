# Locks, synchronisation objects and threads, with the platform's waitable
# objects, threads and processes underneath.
kiln_module(lock
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../W32/KLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../W32/KThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatSync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatThread.cpp
  DEPS core mem str
  LIBS rt)
