// KPlatCrypt.cpp - the cryptographic provider over libcrypto (OpenSSL 3),
// bound with dlopen so that the library runs, without weak signatures, where
// libcrypto is not installed.
//
// Handles are heap objects tagged with their kind. The provider's byte order
// is least significant byte first for numbers and signatures; OpenSSL wants
// the signature most significant byte first, so it is reversed at the
// boundary. One binding serves every caller: the first load opens the
// library, which then stays loaded.
#include "KPlatCrypt.h"

#include "KPlatBase.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Failure codes that Fail stores as the last error; the provider functions themselves only return
// 0, so the code is the caller's one way to learn the reason.
constexpr uint32_t kBadHash = 0x80090002u;
constexpr uint32_t kBadData = 0x80090005u;
constexpr uint32_t kBadSignature = 0x80090006u;
constexpr uint32_t kBadAlgorithm = 0x80090008u;
constexpr uint32_t kBadFlags = 0x80090009u;
constexpr uint32_t kBadHashState = 0x8009000Cu;
constexpr uint32_t kNoKey = 0x8009000Du;
constexpr uint32_t kMoreData = 234u;
// OpenSSL's own identifier for MD5. RSA_sign and RSA_verify take it because the padded signature
// block names the digest algorithm.
constexpr int kNidMd5 = 4;
constexpr uint32_t kMd5Size = 16;
// The magics are compared with what Word returns, least significant byte first: the bytes 'R' 'S'
// 'A' '1' (52 53 41 31) read as 0x31415352.
constexpr uint32_t kRsa1 = 0x31415352u;  // "RSA1"
constexpr uint32_t kRsa2 = 0x32415352u;  // "RSA2"
constexpr uint32_t kMaxBits = 16384;

// Declared but not defined: the code handles these OpenSSL types by pointer only, so it builds
// without OpenSSL's headers.
struct RSA;
struct BIGNUM;
struct EVP_MD;
struct EVP_MD_CTX;

// The function pointers are usable only while handle is set, which KPlatCryptLoad leaves so only
// after BindAll succeeds. The signatures are written by hand and must match libcrypto's, because
// dlsym checks no types.
struct LibCrypto {
  void *handle = nullptr;
  int users = 0;  // loads not yet unloaded
  RSA *(*rsaNew)();
  void (*rsaFree)(RSA *);
  int (*rsaUpRef)(RSA *);
  int (*rsaSet0Key)(RSA *, BIGNUM *, BIGNUM *, BIGNUM *);
  int (*rsaSet0Factors)(RSA *, BIGNUM *, BIGNUM *);
  int (*rsaSet0Crt)(RSA *, BIGNUM *, BIGNUM *, BIGNUM *);
  int (*rsaSize)(const RSA *);
  int (*rsaSign)(int, const unsigned char *, unsigned, unsigned char *, unsigned *, RSA *);
  int (*rsaVerify)(int, const unsigned char *, unsigned, const unsigned char *, unsigned, RSA *);
  BIGNUM *(*bnFromLittleEndian)(const unsigned char *, int, BIGNUM *);
  void (*bnFree)(BIGNUM *);
  const EVP_MD *(*md5)();
  EVP_MD_CTX *(*mdNew)();
  void (*mdFree)(EVP_MD_CTX *);
  int (*digestInit)(EVP_MD_CTX *, const EVP_MD *, void *);
  int (*digestUpdate)(EVP_MD_CTX *, const void *, size_t);
  int (*digestFinal)(EVP_MD_CTX *, unsigned char *, unsigned *);
};

// Held while the library is opened and bound and while users changes. The provider functions read
// the pointers without it, relying on a completed binding not changing again.
std::mutex g_lock;
LibCrypto g_crypto;

template <typename T> bool Bind(T &slot, const char *name) {
  slot = reinterpret_cast<T>(dlsym(g_crypto.handle, name));
  return slot != nullptr;
}

// Stops at the first name that is not found and leaves the later slots unset, so a false result
// means that none of the table may be used.
bool BindAll() {
  return Bind(g_crypto.rsaNew, "RSA_new") && Bind(g_crypto.rsaFree, "RSA_free") &&
         Bind(g_crypto.rsaUpRef, "RSA_up_ref") && Bind(g_crypto.rsaSet0Key, "RSA_set0_key") &&
         Bind(g_crypto.rsaSet0Factors, "RSA_set0_factors") && Bind(g_crypto.rsaSet0Crt, "RSA_set0_crt_params") &&
         Bind(g_crypto.rsaSize, "RSA_size") && Bind(g_crypto.rsaSign, "RSA_sign") &&
         Bind(g_crypto.rsaVerify, "RSA_verify") && Bind(g_crypto.bnFromLittleEndian, "BN_lebin2bn") &&
         Bind(g_crypto.bnFree, "BN_free") && Bind(g_crypto.md5, "EVP_md5") &&
         Bind(g_crypto.mdNew, "EVP_MD_CTX_new") && Bind(g_crypto.mdFree, "EVP_MD_CTX_free") &&
         Bind(g_crypto.digestInit, "EVP_DigestInit_ex") && Bind(g_crypto.digestUpdate, "EVP_DigestUpdate") &&
         Bind(g_crypto.digestFinal, "EVP_DigestFinal_ex");
}

// Each handle type keeps its kind as the first member, since Handle reads it through the expected
// type before it knows what the object is.
enum class Kind : uint32_t { kProvider = 0x50524F56, kHash = 0x48415348, kKey = 0x4B455920 };

// signatureKey is a counted reference of the provider's own, taken in ImportKey and dropped in
// ReleaseContext. It stays null until a private key is imported.
struct Provider {
  Kind kind = Kind::kProvider;
  RSA *signatureKey = nullptr;
};
struct Key {
  Kind kind = Kind::kKey;
  RSA *rsa = nullptr;
};
// The provider is borrowed, not owned: SignHash follows the pointer, so the provider must outlive
// the hash when signing. The digest bytes mean something only once finished is true.
struct Hash {
  Kind kind = Kind::kHash;
  Provider *provider = nullptr;
  EVP_MD_CTX *context = nullptr;
  bool finished = false;
  unsigned char digest[kMd5Size] = {};
};

int Fail(uint32_t code) {
  KPlatSetLastError(code);
  return 0;
}

// Gives null for a zero handle or one of another kind. A nonzero handle is dereferenced to read
// its tag, so it has to point at an existing object.
template <typename T> T *Handle(uintptr_t handle, Kind kind) {
  auto *object = reinterpret_cast<T *>(handle);
  return object && object->kind == kind ? object : nullptr;
}

// Puts the bytes together singly, so neither alignment nor the machine's byte order matters: 00 04
// 00 00 gives 1024. The top byte is cast first because shifting it as a signed int could reach the
// sign bit.
uint32_t Word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The hash's value; no data can be added after it was taken.
bool Finish(Hash *hash) {
  // The context can be finalized only once; later calls reuse the stored digest, so one hash can
  // be signed or verified repeatedly.
  if (hash->finished) return true;
  unsigned length = 0;
  if (!g_crypto.digestFinal(hash->context, hash->digest, &length) || length != kMd5Size) return false;
  hash->finished = true;
  return true;
}

// An RSA key from a key blob; null when the blob does not parse.
RSA *ParseBlob(const uint8_t *blob, uint32_t length, bool *isPrivate) {
  // The fixed part is 20 bytes, an 8-byte header followed by magic, bit count and exponent, and
  // must be present before Word reads any of it.
  if (length < 20) return nullptr;
  const uint8_t type = blob[0];
  const uint32_t algorithm = Word(blob + 4), magic = Word(blob + 8), bits = Word(blob + 12);
  const uint32_t exponent = Word(blob + 16);
  if (blob[1] != 2 || (algorithm != KPLAT_CALG_RSA_SIGN && algorithm != KPLAT_CALG_RSA_KEYX)) return nullptr;
  // Multiples of 16 make the half-size fields whole bytes. The upper limit also keeps the length
  // sums below small: at 16384 bits a private blob needs 20 + 4096 + 5120 = 9236 bytes.
  if (bits == 0 || bits > kMaxBits || bits % 16 != 0 || exponent == 0) return nullptr;
  const uint32_t full = bits / 8, half = bits / 16;
  *isPrivate = type == KPLAT_PRIVATEKEYBLOB;
  if (type == KPLAT_PUBLICKEYBLOB) {
    if (magic != kRsa1 || length < 20 + full) return nullptr;
  } else if (type == KPLAT_PRIVATEKEYBLOB) {
    // Two full-size numbers (modulus, private exponent) and five half-size ones: for 1024 bits, 20
    // + 2 * 128 + 5 * 64 = 596 bytes. Extra bytes at the end are accepted.
    if (magic != kRsa2 || length < 20 + 2 * full + 5 * half) return nullptr;
  } else {
    return nullptr;
  }
  const uint8_t *p = blob + 20;
  // Each call consumes the next field, so the order of the calls below must be the order of the
  // fields in the blob.
  auto number = [&](uint32_t size) {
    BIGNUM *n = g_crypto.bnFromLittleEndian(p, static_cast<int>(size), nullptr);
    p += size;
    return n;
  };
  uint8_t e[4];
  memcpy(e, blob + 16, 4);
  // Slots not named here start as null, which the cleanup loop relies on for a public key.
  BIGNUM *bn[8] = {number(full), g_crypto.bnFromLittleEndian(e, 4, nullptr)};
  if (*isPrivate) {
    // Slots 2 to 6 receive the two primes, the two CRT exponents and the coefficient; the private
    // exponent comes last in the blob and goes to slot 7.
    for (int i = 2; i < 7; ++i) bn[i] = number(half);
    bn[7] = number(full);
  }
  const int count = *isPrivate ? 8 : 2;
  RSA *rsa = g_crypto.rsaNew();
  bool ok = rsa != nullptr;
  for (int i = 0; i < count; ++i) ok = ok && bn[i];
  // set0 takes the numbers over only when it succeeds.
  if (ok && g_crypto.rsaSet0Key(rsa, bn[0], bn[1], *isPrivate ? bn[7] : nullptr)) {
    // The RSA object owns these numbers now. Clearing the slots keeps the loop at the end from
    // freeing them a second time.
    bn[0] = bn[1] = bn[7] = nullptr;
    if (*isPrivate) {
      ok = g_crypto.rsaSet0Factors(rsa, bn[2], bn[3]);
      if (ok) bn[2] = bn[3] = nullptr;
      ok = ok && g_crypto.rsaSet0Crt(rsa, bn[4], bn[5], bn[6]);
      if (ok) bn[4] = bn[5] = bn[6] = nullptr;
    }
  } else {
    ok = false;
  }
  for (int i = 0; i < 8; ++i)
    if (bn[i]) g_crypto.bnFree(bn[i]);
  // Freeing the RSA object also frees the numbers it had already taken over, so a failure half-way
  // leaks nothing.
  if (!ok && rsa) {
    g_crypto.rsaFree(rsa);
    rsa = nullptr;
  }
  return rsa;
}

// The container and provider names are ignored. Deleting a key set succeeds with a zero handle and
// creates no object.
int AcquireContext(KPLAT_HCRYPTPROV *provider, const char *, const char *, uint32_t type, uint32_t flags) {
  if (!provider || type != KPLAT_PROV_RSA_FULL) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  if (flags & ~(KPLAT_CRYPT_NEWKEYSET | KPLAT_CRYPT_DELETEKEYSET)) return Fail(kBadFlags);
  *provider = 0;
  if (flags & KPLAT_CRYPT_DELETEKEYSET) return 1;  // containers keep nothing here
  auto *object = new (std::nothrow) Provider;
  if (!object) return Fail(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
  *provider = reinterpret_cast<KPLAT_HCRYPTPROV>(object);
  return 1;
}

int ReleaseContext(KPLAT_HCRYPTPROV handle, uint32_t flags) {
  auto *provider = Handle<Provider>(handle, Kind::kProvider);
  if (!provider) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  if (flags) return Fail(kBadFlags);
  // Drops only the provider's reference; a Key handle made from the same blob holds another and
  // keeps the RSA object alive.
  if (provider->signatureKey) g_crypto.rsaFree(provider->signatureKey);
  provider->kind = Kind{};
  delete provider;
  return 1;
}

// Only unkeyed MD5 is offered. The output handle is zeroed before the remaining checks, so a later
// failure leaves 0 in it.
int CreateHash(KPLAT_HCRYPTPROV handle, uint32_t algorithm, KPLAT_HCRYPTKEY key, uint32_t flags,
               KPLAT_HCRYPTHASH *hash) {
  auto *provider = Handle<Provider>(handle, Kind::kProvider);
  if (!hash) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  *hash = 0;
  if (!provider) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  if (algorithm != KPLAT_CALG_MD5 || key) return Fail(kBadAlgorithm);
  if (flags) return Fail(kBadFlags);
  auto *object = new (std::nothrow) Hash;
  if (!object) return Fail(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
  object->provider = provider;
  object->context = g_crypto.mdNew();
  if (!object->context || !g_crypto.digestInit(object->context, g_crypto.md5(), nullptr)) {
    if (object->context) g_crypto.mdFree(object->context);
    delete object;
    return Fail(kBadAlgorithm);
  }
  *hash = reinterpret_cast<KPLAT_HCRYPTHASH>(object);
  return 1;
}

int DestroyHash(KPLAT_HCRYPTHASH handle) {
  auto *hash = Handle<Hash>(handle, Kind::kHash);
  if (!hash) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  g_crypto.mdFree(hash->context);
  hash->kind = Kind{};
  delete hash;
  return 1;
}

int HashData(KPLAT_HCRYPTHASH handle, const void *data, uint32_t length, uint32_t flags) {
  auto *hash = Handle<Hash>(handle, Kind::kHash);
  if (!hash) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  // A null pointer with length 0 is allowed and adds nothing.
  if (!data && length) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  if (flags) return Fail(kBadFlags);
  if (hash->finished) return Fail(kBadHashState);
  if (length && !g_crypto.digestUpdate(hash->context, data, length)) return Fail(kBadHash);
  return 1;
}

// Importing a private key has a side effect: it also becomes the provider's signature key,
// replacing an earlier one. A public key leaves the provider unchanged.
int ImportKey(KPLAT_HCRYPTPROV handle, const void *blob, uint32_t length, KPLAT_HCRYPTKEY importKey,
              uint32_t flags, KPLAT_HCRYPTKEY *key) {
  auto *provider = Handle<Provider>(handle, Kind::kProvider);
  if (!key || !blob) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  *key = 0;
  if (!provider) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  if (importKey || flags) return Fail(kBadFlags);
  bool isPrivate = false;
  RSA *rsa = ParseBlob(static_cast<const uint8_t *>(blob), length, &isPrivate);
  if (!rsa) return Fail(kBadData);
  auto *object = new (std::nothrow) Key;
  if (!object) {
    g_crypto.rsaFree(rsa);
    return Fail(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  object->rsa = rsa;
  if (isPrivate) {
    if (provider->signatureKey) g_crypto.rsaFree(provider->signatureKey);
    // The key now has two owners, the Key object and the provider, and each calls RSA_free once.
    // Without this extra reference the first release would leave the other with a dangling
    // pointer.
    g_crypto.rsaUpRef(rsa);
    provider->signatureKey = rsa;
  }
  *key = reinterpret_cast<KPLAT_HCRYPTKEY>(object);
  return 1;
}

int DestroyKey(KPLAT_HCRYPTKEY handle) {
  auto *key = Handle<Key>(handle, Kind::kKey);
  if (!key) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  g_crypto.rsaFree(key->rsa);
  key->kind = Kind{};
  delete key;
  return 1;
}

int SignHash(KPLAT_HCRYPTHASH handle, uint32_t keySpec, const char *description, uint32_t flags, void *signature,
             uint32_t *length) {
  auto *hash = Handle<Hash>(handle, Kind::kHash);
  if (!hash) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  if (!length || description) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  if (flags) return Fail(kBadFlags);
  // Looked up at signing time, so a private key imported after the hash was created is the one
  // used.
  RSA *rsa = hash->provider->signatureKey;
  if (keySpec != KPLAT_AT_SIGNATURE || !rsa) return Fail(kNoKey);
  const auto size = static_cast<uint32_t>(g_crypto.rsaSize(rsa));
  // A null buffer asks for the size and succeeds, 128 for a 1024-bit key; a short buffer fails but
  // reports the size too. Both return before Finish, so the hash still accepts data.
  if (!signature || *length < size) {
    *length = size;
    return signature ? Fail(kMoreData) : 1;
  }
  if (!Finish(hash)) return Fail(kBadHash);
  auto *out = static_cast<unsigned char *>(signature);
  unsigned written = 0;
  if (!g_crypto.rsaSign(kNidMd5, hash->digest, kMd5Size, out, &written, rsa) || written != size)
    return Fail(kBadData);
  std::reverse(out, out + size);
  *length = size;
  return 1;
}

// Checks against the key passed in, not the provider's. Once Finish has run, even a failed
// verification closes the hash to more data, while a wrong signature length is refused before
// that.
int VerifySignature(KPLAT_HCRYPTHASH hashHandle, const void *signature, uint32_t length, KPLAT_HCRYPTKEY keyHandle,
                    const char *description, uint32_t flags) {
  auto *hash = Handle<Hash>(hashHandle, Kind::kHash);
  auto *key = Handle<Key>(keyHandle, Kind::kKey);
  if (!hash || !key) return Fail(KPLAT_ERROR_INVALID_HANDLE);
  if (!signature || description) return Fail(KPLAT_ERROR_INVALID_PARAMETER);
  if (flags) return Fail(kBadFlags);
  if (length != static_cast<uint32_t>(g_crypto.rsaSize(key->rsa))) return Fail(kBadSignature);
  if (!Finish(hash)) return Fail(kBadHash);
  const auto *bytes = static_cast<const unsigned char *>(signature);
  // The caller's signature is const, so the bytes are reversed in a copy.
  std::vector<unsigned char> bigEndian(bytes, bytes + length);
  std::reverse(bigEndian.begin(), bigEndian.end());
  if (g_crypto.rsaVerify(kNidMd5, hash->digest, kMd5Size, bigEndian.data(), length, key->rsa) != 1)
    return Fail(kBadSignature);
  return 1;
}

}  // namespace

// Fills the table and returns the token that KPlatCryptUnload expects. The environment is read on
// each call, so "none" refuses even when the library is loaded, but another name has no effect
// once one is bound.
void *KPlatCryptLoad(KPLAT_CRYPT_FUNCTIONS *functions) {
  if (!functions) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char *name = getenv("KILN_CRYPTO_LIBRARY");
  if (!name || !*name) name = "libcrypto.so.3";
  if (strcmp(name, "none") == 0) {
    KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_crypto.handle) {
    g_crypto.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!g_crypto.handle) {
      KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (!BindAll()) {
      // Undoes a partial binding, so a null handle keeps meaning "not bound" and the next call
      // tries again from the start.
      dlclose(g_crypto.handle);
      g_crypto.handle = nullptr;
      KPlatSetLastError(KPLAT_ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  ++g_crypto.users;
  *functions = {AcquireContext, CreateHash, DestroyHash, DestroyKey, HashData,
                ImportKey,      ReleaseContext, SignHash, VerifySignature};
  return &g_crypto;
}

// libcrypto registers exit handlers of its own and cannot be unloaded
// safely, so a bound library stays loaded; unloading only ends a use.
void KPlatCryptUnload(void *binding) {
  if (binding != &g_crypto) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_crypto.users > 0) --g_crypto.users;
}
