# Big numbers, the MD5 and SHA-1 digests and RSA signatures.
set(kiln_big_libs "")
if(KILN_PLATFORM STREQUAL "win32")
  set(kiln_big_libs bcrypt)  # BCryptGenRandom
endif()
kiln_module(big
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KBig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KMd5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KSha1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KSignature.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatRandom.cpp
  DEPS core mem str
  LIBS ${kiln_big_libs})
