# Locks, synchronisation objects and threads, with the platform's waitable
# objects, threads and processes underneath.
set(kiln_lock_libs "")
if(KILN_PLATFORM STREQUAL "posix")
  set(kiln_lock_libs rt)  # shared memory of the named mutexes
endif()
kiln_module(lock
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../W32/KLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../W32/KThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatSync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatThread.cpp
  DEPS core mem str
  LIBS ${kiln_lock_libs})
