// KPlatCrypt.h - the platform's cryptographic provider, bound by name at run
// time: a provider context, MD5 hash objects, RSA keys imported from the
// provider's key blobs, and PKCS #1 v1.5 signatures in the provider's byte
// order (least significant byte first).
//
// KPlatCryptLoad binds the provider and fills a table of nine functions with
// the provider's calling shapes; the caller resolves them all and calls what
// it needs. On Linux the provider is libcrypto (OpenSSL 3), loaded with
// dlopen ("libcrypto.so.3", or the file KILN_CRYPTO_LIBRARY names; "none"
// behaves as if it were missing). The key container is accepted and ignored:
// keys live in their handles and the context, never on disk.
#pragma once

#include <cstdint>

typedef uintptr_t KPLAT_HCRYPTPROV;
typedef uintptr_t KPLAT_HCRYPTHASH;
typedef uintptr_t KPLAT_HCRYPTKEY;

#define KPLAT_PROV_RSA_FULL       1u
#define KPLAT_CRYPT_NEWKEYSET     0x00000008u
#define KPLAT_CRYPT_DELETEKEYSET  0x00000010u
#define KPLAT_CALG_MD5            0x00008003u
#define KPLAT_AT_SIGNATURE        2u

// Key blobs: a BLOBHEADER (type, version 2, two reserved bytes, algorithm),
// an RSAPUBKEY ("RSA1" or "RSA2", bit length, public exponent) and the
// numbers, least significant byte first: the modulus (bits / 8 bytes), and
// for a private key prime 1, prime 2, exponent 1, exponent 2, coefficient
// (bits / 16 bytes each) and the private exponent (bits / 8).
#define KPLAT_PUBLICKEYBLOB   0x06u
#define KPLAT_PRIVATEKEYBLOB  0x07u
#define KPLAT_CALG_RSA_SIGN   0x00002400u
#define KPLAT_CALG_RSA_KEYX   0x0000A400u

// Every function returns non-zero on success and 0 with the last error set:
// 87 for bad arguments, 6 for a handle of the wrong kind, 0x80090005 (bad
// data) for a blob that does not parse, 0x80090006 (bad signature) for a
// signature that does not verify, 0x8009000D (no key) for signing without a
// private key in the context, 234 (more data) when a signature buffer is too
// small (its size is then stored).
struct KPLAT_CRYPT_FUNCTIONS {
  // container and provider may be null; flags 0, NEWKEYSET or DELETEKEYSET
  // (which releases at once and stores no handle).
  int (*AcquireContext)(KPLAT_HCRYPTPROV *provider, const char *container, const char *providerName,
                        uint32_t type, uint32_t flags);
  // Only KPLAT_CALG_MD5 (else 0x80090008), no key, flags 0.
  int (*CreateHash)(KPLAT_HCRYPTPROV provider, uint32_t algorithm, KPLAT_HCRYPTKEY key, uint32_t flags,
                    KPLAT_HCRYPTHASH *hash);
  int (*DestroyHash)(KPLAT_HCRYPTHASH hash);
  int (*DestroyKey)(KPLAT_HCRYPTKEY key);
  // Fails with 0x8009000C (bad hash state) once the hash was signed or verified.
  int (*HashData)(KPLAT_HCRYPTHASH hash, const void *data, uint32_t length, uint32_t flags);
  // A PUBLICKEYBLOB or PRIVATEKEYBLOB; a private key also becomes the
  // context's signature key.
  int (*ImportKey)(KPLAT_HCRYPTPROV provider, const void *blob, uint32_t length, KPLAT_HCRYPTKEY importKey,
                   uint32_t flags, KPLAT_HCRYPTKEY *key);
  int (*ReleaseContext)(KPLAT_HCRYPTPROV provider, uint32_t flags);
  // Signs with the context's signature key (KPLAT_AT_SIGNATURE). A null
  // signature asks for the size.
  int (*SignHash)(KPLAT_HCRYPTHASH hash, uint32_t keySpec, const char *description, uint32_t flags,
                  void *signature, uint32_t *length);
  int (*VerifySignature)(KPLAT_HCRYPTHASH hash, const void *signature, uint32_t length, KPLAT_HCRYPTKEY key,
                         const char *description, uint32_t flags);
};

// Binds the provider and fills the table. Returns the binding (release it
// with KPlatCryptUnload once every handle made through it is gone), or null
// with 126 when the provider's library is missing and 127 when it lacks a
// function.
void *KPlatCryptLoad(KPLAT_CRYPT_FUNCTIONS *functions);
void KPlatCryptUnload(void *binding);
