// KFileAuth.cpp - archive authentication: the strong signature block after
// an archive, checked with the library's own verifier, and the weak
// "(signature)" file, checked through the platform's cryptographic provider
// against the key the executable carries as a resource.
//
// The strong check streams the archive's file from offset 0 of its unit up
// to the header's archive size in 64 KiB pieces, then the tag, then the
// signature block at the archive size; the verifier holds back the last
// n + 4 bytes it is fed as the block. The weak check maps the whole file and
// hashes the archive with the "(signature)" bytes taken as zeros. Every size
// the archive claims is checked against the mapping before it is used, so a
// damaged archive gives a status, never a read outside the file.
#include "KFileAuth.h"

#include "KFileInternal.h"

#include "IOUnit.h"
#include "KErr.h"
#include "KLock.h"
#include "KMem.h"
#include "KPlatCrypt.h"
#include "KPlatResource.h"
#include "KResource.h"
#include "KSignature.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The maker's key, as the build chose it (kBuiltInModulus, kBuiltInExponent).
#include "KFileAuthKey.inc"

constexpr uint32_t kErrorNotAuthenticated = 1244;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kPiece = 64 * 1024;
constexpr uint32_t kMaxModulus = 1024;
constexpr uint32_t kMaxExponent = 8;
constexpr uint32_t kNoStatus = 0x7FFFFFFF;
constexpr uint32_t kWeakHeader = 8;  // key index, then 4 bytes not examined
const char kContainer[] = "Ambervale_Kiln";
const char kProviderName[] = "Microsoft Base Cryptographic Provider v1.0";

struct PublicKey {
  uint8_t modulus[kMaxModulus];
  uint32_t n;
  uint8_t exponent[kMaxExponent];
  uint32_t exponentLength;
};

KStaticLock g_keyLock;
PublicKey g_key;
bool g_keySet;  // false: the built-in key

PublicKey CurrentKey() {
  PublicKey key{};
  g_keyLock.Enter();
  if (g_keySet) {
    key = g_key;
  } else {
    memcpy(key.modulus, kBuiltInModulus, sizeof kBuiltInModulus);
    key.n = sizeof kBuiltInModulus;
    memcpy(key.exponent, kBuiltInExponent, sizeof kBuiltInExponent);
    key.exponentLength = sizeof kBuiltInExponent;
  }
  g_keyLock.Leave();
  return key;
}

// --- strong -----------------------------------------------------------------------

bool ReadAt(IOUnit *unit, uint8_t *buffer, uint64_t offset, uint32_t count) {
  return unit->Read(buffer, offset, count, nullptr);
}

// Status AUTH_SIGNED or AUTH_NO_SIGNATURE. Holds the archive lock throughout.
uint32_t StrongCheck(ARCHIVEREC *archive) {
  const PublicKey key = CurrentKey();
  HKSIGNATURE verifier = nullptr;
  if (!KSignatureBegin(&verifier, key.n, key.exponentLength)) return AUTH_NO_SIGNATURE;
  auto *buffer = static_cast<uint8_t *>(KMEM_ALLOC(std::max(kPiece, KSIGNATURE_TAG_SIZE + key.n), 0));
  archive->archiveLock.Enter();
  const uint32_t size = archive->header.archiveSize;
  bool complete = true;
  for (uint32_t done = 0; complete && done < size;) {
    const uint32_t piece = std::min(kPiece, size - done);
    complete = ReadAt(archive->unit, buffer, done, piece);
    if (complete) KSignatureUpdate(verifier, buffer, piece);
    done += piece;
  }
  if (complete) {
    KSignatureUpdate(verifier, KFILE_SIGNATURE_TAG, KFILE_SIGNATURE_TAG_SIZE);
    const uint32_t block = KSIGNATURE_TAG_SIZE + key.n;
    if (ReadAt(archive->unit, buffer, size, block)) KSignatureUpdate(verifier, buffer, block);
  }
  // The verifier is freed in every case; a range that could not be read
  // never counts, whatever was fed.
  const bool verified = KSignatureEnd(verifier, key.modulus, key.exponent) && complete;
  archive->archiveLock.Leave();
  KMEM_FREE(buffer);
  return verified ? AUTH_SIGNED : AUTH_NO_SIGNATURE;
}

// --- weak -------------------------------------------------------------------------

// Everything the weak check holds, released in reverse order whatever happened.
struct WeakSession {
  KPLAT_CRYPT_FUNCTIONS crypt{};
  void *binding = nullptr;
  KPLAT_HCRYPTPROV provider = 0;
  KPLAT_HCRYPTKEY key = 0;
  KPLAT_HCRYPTHASH hash = 0;
  const uint8_t *view = nullptr;
  uint64_t viewSize = 0;

  ~WeakSession() {
    if (hash) crypt.DestroyHash(hash);
    if (key) crypt.DestroyKey(key);
    KPlatUnmapFile(view, viewSize);
    if (provider) {
      crypt.ReleaseContext(provider, 0);
      KPLAT_HCRYPTPROV gone = 0;
      crypt.AcquireContext(&gone, kContainer, kProviderName, KPLAT_PROV_RSA_FULL, KPLAT_CRYPT_DELETEKEYSET);
    }
    if (binding) KPlatCryptUnload(binding);
  }
};

// The "(signature)" entry: neutral locale and platform only. Null for none.
const BlockEntryEx *SignatureEntry(const KARTables &tables) {
  if (!tables.hashTable || tables.header.hashTableSize == 0) return nullptr;
  const int32_t index = FindArchiveEntry(tables, KFILE_SIGNATURE_FILE, 0, 0);
  if (index < 0) return nullptr;
  const uint32_t block = tables.hashTable[index].blockIndex;
  return block < tables.header.blockTableSize ? &tables.blockTable[block] : nullptr;
}

bool HashRange(WeakSession &session, const uint8_t *data, uint64_t length) {
  while (length) {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 30));
    if (!session.crypt.HashData(session.hash, data, piece, 0)) return false;
    data += piece;
    length -= piece;
  }
  return true;
}

bool HashZeros(WeakSession &session, uint32_t length) {
  static const uint8_t zeros[4096] = {};
  while (length) {
    const uint32_t piece = std::min<uint32_t>(length, sizeof zeros);
    if (!session.crypt.HashData(session.hash, zeros, piece, 0)) return false;
    length -= piece;
  }
  return true;
}

// The result; *status is AUTH_UNVERIFIABLE on entry.
int WeakCheck(ARCHIVEREC *archive, uint32_t *status) {
  const KARTables &tables = archive->tables;
  if (!SignatureEntry(tables)) {
    *status = AUTH_NO_SIGNATURE;
    return 0;
  }
  WeakSession session;
  session.binding = KPlatCryptLoad(&session.crypt);
  if (!session.binding) return 0;
  if (!session.crypt.AcquireContext(&session.provider, kContainer, kProviderName, KPLAT_PROV_RSA_FULL, 0) &&
      !session.crypt.AcquireContext(&session.provider, kContainer, kProviderName, KPLAT_PROV_RSA_FULL,
                                    KPLAT_CRYPT_NEWKEYSET)) {
    session.provider = 0;
    return 0;
  }
  const uintptr_t handle = archive->unit->GetHandle();
  if (!handle) return 0;
  session.view = static_cast<const uint8_t *>(KPlatMapFile(handle, &session.viewSize));
  if (!session.view) return 0;

  const BlockEntryEx *entry = SignatureEntry(tables);
  const uint64_t offset = entry->disk.dataOffset, fileSize = entry->disk.fileSize;
  const uint64_t start = archive->archiveStart, end = start + archive->header.archiveSize;
  if ((entry->disk.flags & BLOCK_COMPRESSED_OR_ENCRYPTED) || fileSize <= kWeakHeader || offset == 0 ||
      offset < start || offset + fileSize > session.viewSize || end > session.viewSize) {
    *status = AUTH_BAD_SIGNATURE;
    return 0;
  }
  uint32_t keyIndex;
  memcpy(&keyIndex, session.view + offset, 4);
  if (keyIndex != 0) {
    *status = AUTH_UNKNOWN_KEY;
    return 0;
  }
  const void *blob = nullptr;
  uint32_t blobSize = 0;
  if (!KPlatFindResource(KFILE_WEAK_KEY_TYPE, KFILE_WEAK_KEY_NAME, &blob, &blobSize) ||
      !session.crypt.ImportKey(session.provider, blob, blobSize, 0, 0, &session.key)) {
    session.key = 0;
    return 0;
  }
  if (!session.crypt.CreateHash(session.provider, KPLAT_CALG_MD5, 0, 0, &session.hash)) {
    session.hash = 0;
    return 0;
  }
  bool hashed = HashRange(session, session.view + start, offset - start) &&
                HashZeros(session, static_cast<uint32_t>(fileSize));
  if (hashed && offset + fileSize < end)
    hashed = HashRange(session, session.view + offset + fileSize, end - offset - fileSize);
  if (hashed && session.crypt.VerifySignature(session.hash, session.view + offset + kWeakHeader,
                                              static_cast<uint32_t>(fileSize - kWeakHeader), session.key, nullptr,
                                              0)) {
    *status = AUTH_SIGNED;
    return 1;
  }
  *status = AUTH_BAD_SIGNATURE;
  return 0;
}

int AuthenticateOne(ARCHIVEREC *archive, uint32_t *status) {
  *status = StrongCheck(archive);
  if (*status == AUTH_SIGNED) return 1;
  *status = AUTH_UNVERIFIABLE;
  const int result = WeakCheck(archive, status);
  if (!result) KErrSetLastError(kErrorNotAuthenticated);
  return result;
}

int AuthenticateGroup(ARCHIVEREC *group, uint32_t *status) {
  HKARCHIVE *members = nullptr;
  const uint32_t count = KFileGroupMembers(group, &members);
  uint32_t lowest = kNoStatus;
  int result = 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t memberStatus = AUTH_UNVERIFIABLE;
    if (!KFileAuthenticateArchive(members[i], &memberStatus)) result = 0;
    lowest = std::min(lowest, memberStatus);
  }
  KMEM_FREE(members);
  *status = lowest == kNoStatus ? AUTH_UNVERIFIABLE : lowest;
  if (!result) KErrSetLastError(kErrorNotAuthenticated);
  return result;
}

}  // namespace

int KFileAuthenticateArchive(HKARCHIVE handle, uint32_t *status) {
  uint32_t ignored = AUTH_UNVERIFIABLE;
  uint32_t *out = status ? status : &ignored;
  *out = AUTH_UNVERIFIABLE;
  ARCHIVEREC *archive = KFileValidateArchive(handle);
  if (!archive) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  int result = 0;
  if (archive->isGroup) {
    if (status) {
      result = AuthenticateGroup(archive, out);
    } else {
      KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    }
  } else if (archive->base) {
    // A view has no header and no tables: it shows its base's files, so it
    // is as authentic as its base.
    result = KFileAuthenticateArchive(archive->base, out);
  } else {
    result = AuthenticateOne(archive, out);
  }
  KFileReleaseArchive(archive);
  return result;
}

int KFileSetArchivePublicKey(const void *modulus, uint32_t n, const void *exponent, uint32_t exponentLength) {
  if (modulus && (n < KSIGNATURE_MIN_MODULUS || n > kMaxModulus || !exponent || exponentLength == 0 ||
                  exponentLength > kMaxExponent)) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_keyLock.Enter();
  g_keySet = modulus != nullptr;
  if (modulus) {
    g_key = PublicKey{};
    memcpy(g_key.modulus, modulus, n);
    g_key.n = n;
    memcpy(g_key.exponent, exponent, exponentLength);
    g_key.exponentLength = exponentLength;
  }
  g_keyLock.Leave();
  return 1;
}

int KFileGetArchivePublicKey(void *modulus, uint32_t *n, void *exponent, uint32_t *exponentLength) {
  if (!n || !exponentLength) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  const PublicKey key = CurrentKey();
  if (modulus) memcpy(modulus, key.modulus, key.n);
  if (exponent) memcpy(exponent, key.exponent, key.exponentLength);
  *n = key.n;
  *exponentLength = key.exponentLength;
  return 1;
}

// The weak check is the library's reader of binary resources, so the
// program's table is registered here, as the platform's records.
static_assert(sizeof(KILN_BINARY_RESOURCE) == sizeof(KPLAT_BINARY_RESOURCE) &&
                  offsetof(KILN_BINARY_RESOURCE, type) == offsetof(KPLAT_BINARY_RESOURCE, type) &&
                  offsetof(KILN_BINARY_RESOURCE, name) == offsetof(KPLAT_BINARY_RESOURCE, name) &&
                  offsetof(KILN_BINARY_RESOURCE, data) == offsetof(KPLAT_BINARY_RESOURCE, data) &&
                  offsetof(KILN_BINARY_RESOURCE, size) == offsetof(KPLAT_BINARY_RESOURCE, size),
              "KILN_BINARY_RESOURCE must match the platform's binary record");

void KilnRegisterBinaryTable(const KILN_BINARY_RESOURCE *table, size_t count) {
  KPlatRegisterBinaryTable(reinterpret_cast<const KPLAT_BINARY_RESOURCE *>(table), count);
}
