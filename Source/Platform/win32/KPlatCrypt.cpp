// KPlatCrypt.cpp - the cryptographic provider on Windows: CryptoAPI from
// advapi32.dll, bound by name at run time.
//
// The table's functions have the C calling convention and the layer's types;
// each one calls the bound CryptoAPI function (of the system's convention,
// __stdcall on 32-bit Windows). One binding serves every caller: the first
// load binds the library, the last unload lets it go.
//
// KILN_CRYPTO_LIBRARY names another library with the same exports, or
// "none" to behave as if the provider were missing (tests).
//
// A null key container asks for a context whose keys live in its handles
// and never stay on disk, as the layer promises. CryptoAPI's verify context
// will not take an imported private key as its signature key, so such a
// context gets a container of its own under a name nobody else uses, and
// the container is deleted when the context is released. A named container
// is the system's, kept and deleted as the caller asks.
//
// A private key blob becomes the context's signature key, whatever key
// algorithm the blob names: an RSA key-exchange blob (what most tools write)
// is imported as a signature key. Public blobs are imported the same way,
// which also lets the base provider take key-exchange keys above its
// 1024-bit limit for them (Wine's rsaenh keeps that limit).
#include "KPlatCrypt.h"

#include "KPlatBase.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Advapi {
  HMODULE module = nullptr;
  int users = 0;  // loads not yet unloaded
  BOOL(WINAPI *acquireContext)(HCRYPTPROV *, LPCSTR, LPCSTR, DWORD, DWORD);
  BOOL(WINAPI *createHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH *);
  BOOL(WINAPI *destroyHash)(HCRYPTHASH);
  BOOL(WINAPI *destroyKey)(HCRYPTKEY);
  BOOL(WINAPI *hashData)(HCRYPTHASH, const BYTE *, DWORD, DWORD);
  BOOL(WINAPI *importKey)(HCRYPTPROV, const BYTE *, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY *);
  BOOL(WINAPI *releaseContext)(HCRYPTPROV, DWORD);
  BOOL(WINAPI *signHash)(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE *, DWORD *);
  BOOL(WINAPI *verifySignature)(HCRYPTHASH, const BYTE *, DWORD, HCRYPTKEY, LPCSTR, DWORD);
};

std::mutex g_lock;
Advapi g_advapi;
// The contexts made on a container of their own: what deletes it.
struct OwnContainer {
  std::string name, provider;
  DWORD type;
};
std::map<HCRYPTPROV, OwnContainer> g_ownContainers;
uint32_t g_containerCount;

template <typename T> bool Bind(T &slot, const char *name) {
  slot = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(g_advapi.module, name)));
  return slot != nullptr;
}

bool BindAll() {
  return Bind(g_advapi.acquireContext, "CryptAcquireContextA") && Bind(g_advapi.createHash, "CryptCreateHash") &&
         Bind(g_advapi.destroyHash, "CryptDestroyHash") && Bind(g_advapi.destroyKey, "CryptDestroyKey") &&
         Bind(g_advapi.hashData, "CryptHashData") && Bind(g_advapi.importKey, "CryptImportKey") &&
         Bind(g_advapi.releaseContext, "CryptReleaseContext") && Bind(g_advapi.signHash, "CryptSignHashA") &&
         Bind(g_advapi.verifySignature, "CryptVerifySignatureA");
}

int Result(BOOL ok) { return ok ? 1 : 0; }

// A container name for a context of its own: the process and a count.
std::string OwnContainerName() {
  std::lock_guard<std::mutex> hold(g_lock);
  return "Kiln-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_containerCount);
}

int AcquireContext(KPLAT_HCRYPTPROV *provider, const char *container, const char *providerName, uint32_t type,
                   uint32_t flags) {
  if (!provider) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  HCRYPTPROV context = 0;
  if (!container && flags != KPLAT_CRYPT_DELETEKEYSET) {
    const std::string name = OwnContainerName();
    if (!g_advapi.acquireContext(&context, name.c_str(), providerName, type, CRYPT_NEWKEYSET)) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    g_ownContainers[context] = OwnContainer{name, providerName ? providerName : "", type};
  } else if (!g_advapi.acquireContext(&context, container, providerName, type, flags)) {
    return 0;
  }
  if (flags != KPLAT_CRYPT_DELETEKEYSET) *provider = context;
  return 1;
}

int CreateHash(KPLAT_HCRYPTPROV provider, uint32_t algorithm, KPLAT_HCRYPTKEY key, uint32_t flags,
               KPLAT_HCRYPTHASH *hash) {
  if (!hash) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  HCRYPTHASH made = 0;
  if (!g_advapi.createHash(provider, algorithm, key, flags, &made)) return 0;
  *hash = made;
  return 1;
}

int DestroyHash(KPLAT_HCRYPTHASH hash) { return Result(g_advapi.destroyHash(hash)); }
int DestroyKey(KPLAT_HCRYPTKEY key) { return Result(g_advapi.destroyKey(key)); }

int HashData(KPLAT_HCRYPTHASH hash, const void *data, uint32_t length, uint32_t flags) {
  return Result(g_advapi.hashData(hash, static_cast<const BYTE *>(data), length, flags));
}

// Blob offsets: the BLOBHEADER's type and key algorithm.
constexpr size_t kBlobType = 0;
constexpr size_t kBlobAlgorithm = 4;
constexpr size_t kBlobHeaderSize = 8;
constexpr size_t kBlobBitLength = 12;  // RSAPUBKEY's bit length, after its magic
constexpr uint32_t kBadData = 0x80090005u;  // NTE_BAD_DATA

int ImportKey(KPLAT_HCRYPTPROV provider, const void *blob, uint32_t length, KPLAT_HCRYPTKEY importKey,
              uint32_t flags, KPLAT_HCRYPTKEY *key) {
  if (!key || !blob) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<BYTE> copy(static_cast<const BYTE *>(blob), static_cast<const BYTE *>(blob) + length);
  if (length >= kBlobHeaderSize && (copy[kBlobType] == KPLAT_PUBLICKEYBLOB || copy[kBlobType] == KPLAT_PRIVATEKEYBLOB)) {
    ALG_ID algorithm;
    std::memcpy(&algorithm, &copy[kBlobAlgorithm], sizeof algorithm);
    if (algorithm == KPLAT_CALG_RSA_KEYX) {
      algorithm = KPLAT_CALG_RSA_SIGN;
      std::memcpy(&copy[kBlobAlgorithm], &algorithm, sizeof algorithm);
    }
    // A key of no bits is no key (Wine's rsaenh would take it).
    uint32_t bits = 0;
    if (length >= kBlobBitLength + sizeof bits) std::memcpy(&bits, &copy[kBlobBitLength], sizeof bits);
    if (bits == 0) {
      KPlatSetLastError(kBadData);
      return 0;
    }
  }
  HCRYPTKEY made = 0;
  if (!g_advapi.importKey(provider, copy.data(), length, importKey, flags, &made)) return 0;
  *key = made;
  return 1;
}

int ReleaseContext(KPLAT_HCRYPTPROV provider, uint32_t flags) {
  OwnContainer own{};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_ownContainers.find(provider);
    if (found != g_ownContainers.end()) {
      own = found->second;
      g_ownContainers.erase(found);
    }
  }
  if (!g_advapi.releaseContext(provider, flags)) return 0;
  if (!own.name.empty()) {
    HCRYPTPROV gone = 0;
    g_advapi.acquireContext(&gone, own.name.c_str(), own.provider.empty() ? nullptr : own.provider.c_str(), own.type,
                            CRYPT_DELETEKEYSET);
  }
  return 1;
}

int SignHash(KPLAT_HCRYPTHASH hash, uint32_t keySpec, const char *description, uint32_t flags, void *signature,
             uint32_t *length) {
  if (!length) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD size = *length;
  BOOL ok = g_advapi.signHash(hash, keySpec, description, flags, static_cast<BYTE *>(signature), &size);
  // The size is news both on success and when the buffer was too small.
  if (ok || GetLastError() == ERROR_MORE_DATA) *length = size;
  return Result(ok);
}

int VerifySignature(KPLAT_HCRYPTHASH hash, const void *signature, uint32_t length, KPLAT_HCRYPTKEY key,
                    const char *description, uint32_t flags) {
  return Result(
      g_advapi.verifySignature(hash, static_cast<const BYTE *>(signature), length, key, description, flags));
}

}  // namespace

void *KPlatCryptLoad(KPLAT_CRYPT_FUNCTIONS *functions) {
  if (!functions) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_advapi.module) {
    const char *library = std::getenv("KILN_CRYPTO_LIBRARY");
    if (!library || !*library) library = "advapi32.dll";
    g_advapi.module = std::strcmp(library, "none") == 0 ? nullptr : LoadLibraryA(library);
    if (!g_advapi.module) {
      KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (!BindAll()) {
      FreeLibrary(g_advapi.module);
      g_advapi = Advapi{};
      KPlatSetLastError(KPLAT_ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  ++g_advapi.users;
  *functions = KPLAT_CRYPT_FUNCTIONS{AcquireContext, CreateHash,     DestroyHash, DestroyKey,     HashData,
                                     ImportKey,      ReleaseContext, SignHash,    VerifySignature};
  return &g_advapi;
}

void KPlatCryptUnload(void *binding) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (binding != &g_advapi || g_advapi.users == 0) return;
  if (--g_advapi.users == 0) {
    FreeLibrary(g_advapi.module);
    g_advapi = Advapi{};
  }
}
