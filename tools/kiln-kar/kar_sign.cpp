// kar_sign.cpp - kiln-kar's signing of archives.
//
// The weak signature goes into the archive's "(signature)" file, which the
// archive must carry already (kiln-kar create --signature-room): the key
// index 0, four zero bytes and the provider's MD5 signature over the archive
// with that file's bytes taken as zeros, made through the platform's
// cryptographic provider with a PRIVATEKEYBLOB. The strong signature is the
// block ("NGIS" and the signature) right after the archive, over the
// archive's bytes and the tag, made with a kiln-key private key. Weak comes
// first, so that the strong signature covers it.
#include "kar_sign.h"

#include "kar_archive.h"

#include "KFileAuth.h"
#include "KPlatCrypt.h"
#include "KSignature.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Signs an archive in place, weakly, strongly or both. KarSign parses the arguments and runs
// SignWeak before SignStrong; each of them reads the archive's layout afresh, loads the whole file
// and its key into memory, signs there and writes just the signature bytes back through WriteAt.
// The weak signature overwrites bytes inside the archive and the strong one goes right after its
// last byte, so a weak signature made later changes bytes that the strong one covers. Failures
// come back as false with a message in *error, which KarSign prints.
bool ReadFile(const std::string &path, Bytes *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteAt(const std::string &path, uint64_t offset, const uint8_t *data, size_t size) {
  // Opening for both reading and writing keeps the present contents and needs the file to exist;
  // out alone would truncate it. An offset equal to the file's size appends, which is how a first
  // strong signature block gets there.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return false;
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

// Little endian: the hexadecimal bytes 10 01 00 00 give 0x110, that is 272. The top byte is made
// unsigned first, because shifting it as an int could run into the sign bit.
uint32_t Word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Where the archive lies and where its "(signature)" is.
struct Layout {
  uint64_t start = 0;
  uint32_t size = 0;
  bool hasSignatureFile = false;
  BlockEntry signature{};
};

bool ReadLayout(const std::string &path, Layout *layout, std::string *error) {
  KarReader reader;
  if (reader.Open(path, {}, error)) return false;
  const KARTables &tables = reader.tables();
  layout->start = tables.archiveStart;
  layout->size = tables.header.archiveSize;
  const int32_t index = reader.Find(KFILE_SIGNATURE_FILE, 0, 0);
  // The lookup takes two steps: Find gives a slot of the hash table, and that slot's blockIndex
  // picks the block entry with offset, size and flags. A negative index leaves hasSignatureFile
  // false, which is no error here, since SignStrong does not need that file.
  if (index >= 0) {
    layout->hasSignatureFile = true;
    layout->signature = tables.blockTable[tables.hashTable[index].blockIndex].disk;
  }
  return true;
}

// The provider's calls, released in reverse order.
struct Provider {
  KPLAT_CRYPT_FUNCTIONS crypt{};
  void *binding = nullptr;
  KPLAT_HCRYPTPROV context = 0;
  KPLAT_HCRYPTKEY key = 0;
  KPLAT_HCRYPTHASH hash = 0;
  // Handles start at zero and are skipped while zero, so an early return of SignWeak releases just
  // what it had got. The binding goes last, because the functions called before it come from it.
  ~Provider() {
    if (hash) crypt.DestroyHash(hash);
    if (key) crypt.DestroyKey(key);
    if (context) crypt.ReleaseContext(context, 0);
    if (binding) KPlatCryptUnload(binding);
  }
};

bool SignWeak(const std::string &path, const std::string &keyPath, std::string *error) {
  Layout layout;
  if (!ReadLayout(path, &layout, error)) return false;
  if (!layout.hasSignatureFile)
    return *error = path + ": no \"(signature)\" file (make the archive with --signature-room)", false;
  const BlockEntry &entry = layout.signature;
  Bytes file, blob;
  if (!ReadFile(path, &file)) return *error = path + ": cannot be read", false;
  if (!ReadFile(keyPath, &blob)) return *error = keyPath + ": cannot be read", false;
  const uint64_t end = layout.start + layout.size;
  // The signature is laid directly over the file's bytes, so they must be stored uncompressed and
  // unencrypted and be more than the eight leading bytes. The range checks add in 64 bits and keep
  // the fill and the hashing below inside the loaded file.
  if ((entry.flags & BLOCK_COMPRESSED_OR_ENCRYPTED) || entry.fileSize <= 8 || entry.dataOffset < layout.start ||
      entry.dataOffset + uint64_t{entry.fileSize} > end || end > file.size())
    return *error = path + ": its \"(signature)\" must be stored plain, inside the archive", false;

  Provider provider;
  provider.binding = KPlatCryptLoad(&provider.crypt);
  if (!provider.binding) return *error = "the cryptographic provider (libcrypto) is not available", false;
  auto &crypt = provider.crypt;
  if (!crypt.AcquireContext(&provider.context, nullptr, nullptr, KPLAT_PROV_RSA_FULL, KPLAT_CRYPT_NEWKEYSET))
    return *error = "the cryptographic provider cannot be used", false;
  if (!crypt.ImportKey(provider.context, blob.data(), static_cast<uint32_t>(blob.size()), 0, 0, &provider.key))
    return *error = keyPath + ": not a PRIVATEKEYBLOB", false;
  uint32_t length = 0;
  // A null buffer asks only for the signature's length. That happens before anything is written,
  // so a key of the wrong size leaves the archive as it was.
  if (!crypt.CreateHash(provider.context, KPLAT_CALG_MD5, 0, 0, &provider.hash) ||
      !crypt.SignHash(provider.hash, KPLAT_AT_SIGNATURE, nullptr, 0, nullptr, &length))
    return *error = keyPath + ": holds no private key", false;
  // The match must be exact: a 256-byte signature needs a "(signature)" of 264 bytes, as create's
  // --signature-room 256 makes.
  if (length != entry.fileSize - 8)
    return *error = path + ": its \"(signature)\" has room for " + std::to_string(entry.fileSize - 8) +
                    " signature bytes, the key makes " + std::to_string(length),
           false;
  // Only the copy in memory is zeroed. An earlier signature drops out of the hash this way, so
  // signing again hashes the same bytes.
  std::fill(file.begin() + static_cast<ptrdiff_t>(entry.dataOffset),
            file.begin() + static_cast<ptrdiff_t>(entry.dataOffset + entry.fileSize), 0);
  Bytes contents(8 + length, 0);
  if (!crypt.HashData(provider.hash, file.data() + layout.start, static_cast<uint32_t>(layout.size), 0) ||
      !crypt.SignHash(provider.hash, KPLAT_AT_SIGNATURE, nullptr, 0, contents.data() + 8, &length))
    return *error = "signing failed", false;
  if (!WriteAt(path, entry.dataOffset, contents.data(), contents.size()))
    return *error = path + ": cannot be written", false;
  return true;
}

struct PrivateKey {
  Bytes modulus, privateExponent, publicExponent;
};

// A kiln-key private key: "KPRV", n, private and public exponent lengths,
// then the modulus and both exponents.
bool ReadPrivateKey(const std::string &path, PrivateKey *key, std::string *error) {
  Bytes bytes;
  if (!ReadFile(path, &bytes)) return *error = path + ": cannot be read", false;
  if (bytes.size() < 16 || memcmp(bytes.data(), "KPRV", 4) != 0) return *error = path + ": not a kiln-key private key", false;
  // The sum is taken in 64 bits, where three 32-bit lengths cannot overflow, and must equal the
  // file size exactly: lengths 256, 256 and 3 need 16 + 515 = 531 bytes.
  const uint64_t n = Word(&bytes[4]), privateLength = Word(&bytes[8]), publicLength = Word(&bytes[12]);
  if (n == 0 || bytes.size() != 16 + n + privateLength + publicLength)
    return *error = path + ": not a kiln-key private key", false;
  auto at = bytes.begin() + 16;
  key->modulus.assign(at, at + static_cast<ptrdiff_t>(n));
  at += static_cast<ptrdiff_t>(n);
  key->privateExponent.assign(at, at + static_cast<ptrdiff_t>(privateLength));
  at += static_cast<ptrdiff_t>(privateLength);
  key->publicExponent.assign(at, at + static_cast<ptrdiff_t>(publicLength));
  return true;
}

bool SignStrong(const std::string &path, const std::string &keyPath, std::string *error) {
  Layout layout;
  if (!ReadLayout(path, &layout, error)) return false;
  PrivateKey key;
  if (!ReadPrivateKey(keyPath, &key, error)) return false;
  // The signed range starts at the file's first byte: an archive further in
  // would have its signature block land inside itself.
  if (layout.start != 0) return *error = path + ": the archive does not start its file", false;
  Bytes file;
  if (!ReadFile(path, &file)) return *error = path + ": cannot be read", false;
  const auto n = static_cast<uint32_t>(key.modulus.size());
  const uint64_t block = KSIGNATURE_TAG_SIZE + n;
  // A block already there may be replaced only if it begins with the tag and has the very length
  // of the new one, so a key of another modulus size is refused. The size test comes first and
  // keeps memcmp inside the file.
  const bool replaces = file.size() == layout.size + block && memcmp(&file[layout.size], KSIGNATURE_TAG, 4) == 0;
  if (file.size() != layout.size && !replaces)
    return *error = path + ": bytes follow the archive; a signature block would overwrite them", false;
  Bytes buffer(file.begin(), file.begin() + layout.size);
  const char *tag = KFILE_SIGNATURE_TAG;
  // This tag is signed but not stored: it is added to the copy in memory only, and the write below
  // starts behind it.
  buffer.insert(buffer.end(), tag, tag + KFILE_SIGNATURE_TAG_SIZE);
  auto size = static_cast<uint32_t>(buffer.size());
  buffer.resize(buffer.size() + block);
  if (!KSignatureSign(buffer.data(), &size, key.modulus.data(), n, key.privateExponent.data(),
                      static_cast<uint32_t>(key.privateExponent.size()), key.publicExponent.data(),
                      static_cast<uint32_t>(key.publicExponent.size())))
    return *error = keyPath + ": the key does not sign (its halves do not match)", false;
  if (!WriteAt(path, layout.size, buffer.data() + layout.size + KFILE_SIGNATURE_TAG_SIZE, block))
    return *error = path + ": cannot be written", false;
  return true;
}

}  // namespace

// A failure of the weak signature stops the strong one. When the strong one fails, a weak
// signature already written stays in the archive although the exit code is 1.
int KarSign(const std::vector<std::string> &args) {
  std::string archive, strongKey, weakKey;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--strong" || args[i] == "--weak") && i + 1 < args.size()) {
      (args[i] == "--strong" ? strongKey : weakKey) = args[i + 1];
      ++i;
    } else if (archive.empty() && args[i][0] != '-') {
      archive = args[i];
    } else {
      fprintf(stderr, "kiln-kar: sign: unexpected %s\n", args[i].c_str());
      return 2;
    }
  }
  if (archive.empty() || (strongKey.empty() && weakKey.empty())) {
    fprintf(stderr, "kiln-kar: sign needs an archive and --strong PRIVATE and/or --weak PRIVATEKEYBLOB\n");
    return 2;
  }
  std::string error;
  if ((!weakKey.empty() && !SignWeak(archive, weakKey, &error)) ||
      (!strongKey.empty() && !SignStrong(archive, strongKey, &error))) {
    fprintf(stderr, "kiln-kar: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
