// KFileAuth.h - whether an open archive is authentic: signed by the holder
// of a private key whose public half the program trusts.
//
// Two schemes are tried in turn. The strong one: a signature block ("NGIS"
// and the signature, KSignature.h) right after the archive's bytes, over
// those bytes and the tag KFILE_SIGNATURE_TAG, checked against the archive
// public key (built in, chosen at build time, or set at run time). The weak
// one: the stored file "(signature)", checked through the platform's
// cryptographic provider against the executable's binary resource
// "AMBERVALEKEY" of type 256 (a PUBLICKEYBLOB; see KResource.h).
#pragma once

#include "KFile.h"

#include <cstdint>

// Status values.
#define AUTH_UNVERIFIABLE  0u  // nothing could be checked: invalid handle, no provider, no key resource, empty group
#define AUTH_NO_SIGNATURE  1u  // no valid strong signature and no "(signature)" file
#define AUTH_BAD_SIGNATURE 2u  // a signature that does not verify, or a malformed "(signature)" file
#define AUTH_UNKNOWN_KEY   3u  // "(signature)" names a key the program does not know
#define AUTH_SIGNED        5u  // the archive verifies, strongly or weakly

// The 7 bytes fed after the archive's bytes in a strong signature.
#define KFILE_SIGNATURE_TAG "ARCHIVE"
#define KFILE_SIGNATURE_TAG_SIZE 7u
#define KFILE_SIGNATURE_FILE "(signature)"
#define KFILE_WEAK_KEY_NAME "AMBERVALEKEY"
#define KFILE_WEAK_KEY_TYPE 256u

// Authenticates an archive, or every member of a group, and stores the
// status (status may be null for an archive; a group needs it). Non-zero
// when the archive verifies; for a group, unless some member fails (an empty
// group succeeds with status 0), its status being the smallest member's.
// A folder view is authenticated as the archive it shows. When the weak
// check does not verify, the last error is 1244 (ERROR_NOT_AUTHENTICATED).
// Nothing is shown to the user and no archive state changes.
int KFileAuthenticateArchive(HKARCHIVE archive, uint32_t *status);

// The strong scheme's public key: modulus (n bytes, 64 to 1024) and
// exponent (1 to 8 bytes), little-endian. A null modulus restores the
// built-in key. Fails with 87 for other sizes.
int KFileSetArchivePublicKey(const void *modulus, uint32_t n, const void *exponent, uint32_t exponentLength);
// Copies the current key: *n and *exponentLength receive the sizes; the
// buffers (may be null) must hold 1024 and 8 bytes.
int KFileGetArchivePublicKey(void *modulus, uint32_t *n, void *exponent, uint32_t *exponentLength);
