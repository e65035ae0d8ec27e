# Archive authentication: the strong signature block checked with the
# library's verifier, the weak "(signature)" file checked through the
# platform's cryptographic provider (libcrypto, bound at run time).
#
# KILN_ARCHIVE_PUBLIC_KEY names the public key file (as kiln-key writes it:
# "KPUB", a 256-byte modulus and a 4-byte exponent) that becomes the
# built-in key of the strong check; programs may set another at run time.
set(KILN_ARCHIVE_PUBLIC_KEY "${CMAKE_CURRENT_LIST_DIR}/../keys/archive-public.key"
    CACHE FILEPATH "Public key file (kiln-key) built in as the archive signature key")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KILN_ARCHIVE_PUBLIC_KEY}")
file(READ "${KILN_ARCHIVE_PUBLIC_KEY}" kiln_key_hex HEX)
string(LENGTH "${kiln_key_hex}" kiln_key_length)
string(SUBSTRING "${kiln_key_hex}" 0 24 kiln_key_head)
# "KPUB", n = 256, exponent length = 4, then 256 + 4 bytes.
if(NOT kiln_key_length EQUAL 544 OR NOT kiln_key_head STREQUAL "4b5055420001000004000000")
  message(FATAL_ERROR "${KILN_ARCHIVE_PUBLIC_KEY}: not a kiln-key public key with a 2048-bit modulus and a 4-byte exponent")
endif()
string(SUBSTRING "${kiln_key_hex}" 24 512 kiln_key_modulus)
string(SUBSTRING "${kiln_key_hex}" 536 8 kiln_key_exponent)
string(REGEX REPLACE "(..)" "0x\\1," kiln_key_modulus "${kiln_key_modulus}")
string(REGEX REPLACE "(..)" "0x\\1," kiln_key_exponent "${kiln_key_exponent}")
set(kiln_key_dir "${CMAKE_BINARY_DIR}/generated/auth")
file(CONFIGURE OUTPUT "${kiln_key_dir}/KFileAuthKey.inc" CONTENT
"// Made by the build from ${KILN_ARCHIVE_PUBLIC_KEY}.
const uint8_t kBuiltInModulus[256] = {${kiln_key_modulus}};
const uint8_t kBuiltInExponent[4] = {${kiln_key_exponent}};
")

kiln_module(auth
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../KFileAuth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Platform/${KILN_PLATFORM}/KPlatCrypt.cpp
  DEPS core mem file big lock
  LIBS ${CMAKE_DL_LIBS})
target_include_directories(kiln_obj_auth PRIVATE "${kiln_key_dir}")
