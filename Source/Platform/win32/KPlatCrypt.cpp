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
// A null key container asks for a context of its own whose keys live in
// their handles and never reach the disk, as the layer promises: that is
// CryptoAPI's verify context (an imported private key still signs in it).
// A named container is the system's, kept and deleted as the caller asks.
#include "KPlatCrypt.h"

#include "KPlatBase.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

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

int AcquireContext(KPLAT_HCRYPTPROV *provider, const char *container, const char *providerName, uint32_t type,
                   uint32_t flags) {
  if (!provider) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!container && flags != KPLAT_CRYPT_DELETEKEYSET) flags = CRYPT_VERIFYCONTEXT;
  HCRYPTPROV context = 0;
  if (!g_advapi.acquireContext(&context, container, providerName, type, flags)) return 0;
  *provider = context;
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

int ImportKey(KPLAT_HCRYPTPROV provider, const void *blob, uint32_t length, KPLAT_HCRYPTKEY importKey,
              uint32_t flags, KPLAT_HCRYPTKEY *key) {
  if (!key || !blob) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  HCRYPTKEY made = 0;
  if (!g_advapi.importKey(provider, static_cast<const BYTE *>(blob), length, importKey, flags, &made)) return 0;
  *key = made;
  return 1;
}

int ReleaseContext(KPLAT_HCRYPTPROV provider, uint32_t flags) {
  return Result(g_advapi.releaseContext(provider, flags));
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
