// KSignature.h - RSA signatures appended to a block of data.
//
// A signed block is the content followed by the tag "NGIS" and the
// signature: n little-endian bytes, n being the modulus size in bytes. The
// signature encrypts a message representative of n bytes: the SHA-1 digest of
// the content, a fill byte repeated, and a marker byte at the top.
//
// Verification streams: data may be fed in pieces of any size, and the last
// n + 4 bytes fed are taken as the signature block, so a file of any size is
// verified in one pass with n + 4 bytes held back.
#pragma once

#include <cstdint>

#define KSIGNATURE_TAG "NGIS"
#define KSIGNATURE_TAG_SIZE 4u
// The smallest modulus accepted: one SHA-1 block (512 bits). Below it the
// representative has next to no fill and the key is a toy. A public key must
// also have an odd modulus and an exponent of at least 3; the verifier (and
// the signer, for the public half) refuse any other key.
#define KSIGNATURE_MIN_MODULUS 64u

typedef struct KSIGNATURE_VERIFIER *HKSIGNATURE;

// Creates a verifier for an n-byte modulus and an exponent of the given length.
int KSignatureBegin(HKSIGNATURE *verifier, uint32_t n, uint32_t exponentLength);
void KSignatureUpdate(HKSIGNATURE verifier, const void *data, uint32_t size);
// 1 when the data fed ends with a valid signature block, else 0. Always frees
// the verifier.
int KSignatureEnd(HKSIGNATURE verifier, const void *modulus, const void *exponent);
int KSignatureVerify(const void *data, uint32_t size, const void *modulus, uint32_t n,
                     const void *exponent, uint32_t exponentLength);
// Signs the content of buffer, *size bytes (a signature block already at its
// end is replaced), and writes the tag and signature after it: the buffer
// must have room for n + 4 more bytes. Returns 1 and updates *size, or 0 with
// the buffer unchanged when the public exponent does not undo the private one.
int KSignatureSign(void *buffer, uint32_t *size, const void *modulus, uint32_t n,
                   const void *privateExponent, uint32_t privateLength,
                   const void *publicExponent, uint32_t publicLength);
