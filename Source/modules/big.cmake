# Big numbers, the MD5 and SHA-1 digests and RSA signatures.
kiln_module(big
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KBig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KMd5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KSha1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../KSignature.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/posix/KPlatRandom.cpp
  DEPS core mem str)
