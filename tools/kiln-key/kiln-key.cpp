// kiln-key - makes RSA key pairs for the library's signatures, signs files and
// verifies them.
//
//   kiln-key generate [--bits N] PUBLIC PRIVATE
//   kiln-key sign PRIVATE FILE        appends (or replaces) the signature block
//   kiln-key verify PUBLIC FILE       exit code 0 when the signature is valid
//
// Key files are binary, numbers little-endian:
//   public:  "KPUB", n (4 bytes), exponent length (4), modulus (n), exponent
//   private: "KPRV", n (4), private exponent length (4), public exponent
//            length (4), modulus (n), private exponent, public exponent
// Files are written through a uniquely named temporary file in the same
// folder, created exclusively and never through a symbolic link, then moved
// into place. On Linux the private key is readable by its owner only from
// its first byte (on Windows a new file takes its folder's access rights);
// an existing key file is never overwritten, and a pair is written
// whole or not at all. Signing keeps the file's mode and owner, signs the
// target of a symbolic link, and rewrites a file with several hard links in
// place so that all its names see the signature. Errors print a message and
// exit with 1 (2 for a wrong command line).
#include "KBig.h"
#include "KMem.h"
#include "KSignature.h"
#include "key_files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace keyfiles;

constexpr uint32_t KKEY_DEFAULT_BITS = 2048;
constexpr uint32_t KKEY_MIN_BITS = KSIGNATURE_MIN_MODULUS * 8;  // smaller keys cannot verify
constexpr uint32_t KKEY_MAX_BITS = 16384;
constexpr uint32_t KKEY_PUBLIC_EXPONENT = 65537;

class Number {
 public:
  Number() { KBigNew(&h_); }
  ~Number() { KBigDel(h_); }
  Number(const Number &) = delete;
  Number &operator=(const Number &) = delete;
  operator KBig() const { return h_; }
  Bytes Get(uint32_t size) const {
    Bytes out(size, 0);
    uint32_t written = 0;
    KBigToBinary(h_, out.data(), size, &written);
    return out;
  }
  uint32_t Bits() const {
    uint32_t bits = 0;
    KBigBitLength(h_, &bits);
    return bits;
  }

 private:
  KBig h_ = nullptr;
};

struct Key {
  uint32_t n = 0;
  Bytes modulus, privateExponent, publicExponent;
};

void PutWord(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads words and byte runs from a key file, failing once anything runs short.
class Reader {
 public:
  explicit Reader(const Bytes &b) : b_(b) {}
  bool Word(uint32_t &v) {
    if (b_.size() - at_ < 4) return false;
    v = b_[at_] | b_[at_ + 1] << 8 | b_[at_ + 2] << 16 | static_cast<uint32_t>(b_[at_ + 3]) << 24;
    at_ += 4;
    return true;
  }
  bool Run(Bytes &out, uint32_t size) {
    if (b_.size() - at_ < size) return false;
    out.assign(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + size));
    at_ += size;
    return true;
  }
  bool Tag(const char *tag) {
    Bytes t;
    return Run(t, 4) && memcmp(t.data(), tag, 4) == 0;
  }

 private:
  const Bytes &b_;
  size_t at_ = 0;
};

bool LoadKey(const std::string &path, bool wantPrivate, Key &key) {
  Bytes file;
  if (!ReadFile(path, file)) return false;
  g_reason = path + (wantPrivate ? ": not a private key" : ": not a public key");
  Reader r(file);
  uint32_t privateLength = 0, publicLength = 0;
  if (wantPrivate) {
    if (!r.Tag("KPRV") || !r.Word(key.n) || !r.Word(privateLength) || !r.Word(publicLength)) return false;
    return r.Run(key.modulus, key.n) && r.Run(key.privateExponent, privateLength) &&
           r.Run(key.publicExponent, publicLength);
  }
  return r.Tag("KPUB") && r.Word(key.n) && r.Word(publicLength) && r.Run(key.modulus, key.n) &&
         r.Run(key.publicExponent, publicLength);
}

// Two primes of half the size each, their two top bits set so that the
// product has exactly `bits` bits, and p - 1 and q - 1 coprime to e.
bool MakeKey(uint32_t bits, Key &key) {
  Number p, q, m, e, d, phi, source;
  KBigSetUnsigned(e, KKEY_PUBLIC_EXPONENT);
  uint32_t half = bits / 2;
  for (;;) {
    if (!KBigFromSystemRandom(source, half / 8 + 8) || !KBigMakePrime(p, half, source, e)) return false;
    if (!KBigFromSystemRandom(source, half / 8 + 8) || !KBigMakePrime(q, bits - half, source, e)) return false;
    if (KBigCompare(p, q) == 0) continue;
    KBigMul(m, p, q);
    if (m.Bits() == bits) break;
  }
  KBigDec(p, p);
  KBigDec(q, q);
  KBigMul(phi, p, q);
  KBigInvMod(d, e, phi);
  key.n = bits / 8;
  key.modulus = m.Get(key.n);
  key.privateExponent = d.Get(key.n);
  key.publicExponent = e.Get(4);
  return !KBigIsZero(d);
}

int Usage() {
  fprintf(stderr,
          "usage: kiln-key generate [--bits N] PUBLIC PRIVATE\n"
          "       kiln-key sign PRIVATE FILE\n"
          "       kiln-key verify PUBLIC FILE\n");
  return 2;
}

int Generate(int argc, char **argv) {
  uint32_t bits = KKEY_DEFAULT_BITS;
  int at = 0;
  if (argc >= 2 && strcmp(argv[0], "--bits") == 0) {
    char *end = nullptr;
    unsigned long v = strtoul(argv[1], &end, 10);
    if (!*argv[1] || *end || v < KKEY_MIN_BITS || v > KKEY_MAX_BITS || v % 16) {
      fprintf(stderr, "kiln-key: the key size must be a multiple of 16 from %u to %u bits\n", KKEY_MIN_BITS,
              KKEY_MAX_BITS);
      return 2;
    }
    bits = static_cast<uint32_t>(v);
    at = 2;
  }
  if (argc - at != 2) return Usage();
  std::string publicPath = argv[at], privatePath = argv[at + 1];
  std::error_code publicError, privateError;
  fs::path publicFull = fs::weakly_canonical(publicPath, publicError);
  fs::path privateFull = fs::weakly_canonical(privatePath, privateError);
  if ((!publicError && !privateError && publicFull == privateFull) || publicPath == privatePath ||
      SameFile(publicPath, privatePath)) {
    fprintf(stderr, "kiln-key: the public and the private key need two different files\n");
    return 2;
  }
  for (const std::string &path : {publicPath, privatePath}) {
    if (Exists(path)) {
      fprintf(stderr, "kiln-key: %s exists; not overwriting a key\n", path.c_str());
      return 1;
    }
  }
  Key key;
  if (!MakeKey(bits, key)) {
    fprintf(stderr, "kiln-key: could not make a key\n");
    return 1;
  }
  Bytes pub = {'K', 'P', 'U', 'B'};
  PutWord(pub, key.n);
  PutWord(pub, static_cast<uint32_t>(key.publicExponent.size()));
  pub.insert(pub.end(), key.modulus.begin(), key.modulus.end());
  pub.insert(pub.end(), key.publicExponent.begin(), key.publicExponent.end());
  Bytes priv = {'K', 'P', 'R', 'V'};
  PutWord(priv, key.n);
  PutWord(priv, static_cast<uint32_t>(key.privateExponent.size()));
  PutWord(priv, static_cast<uint32_t>(key.publicExponent.size()));
  priv.insert(priv.end(), key.modulus.begin(), key.modulus.end());
  priv.insert(priv.end(), key.privateExponent.begin(), key.privateExponent.end());
  priv.insert(priv.end(), key.publicExponent.begin(), key.publicExponent.end());
  // The private key first and from its first byte for its owner only; a
  // failure of the public one takes the private one back, so there is never
  // half a pair.
  if (!WriteNewFile(privatePath, priv, true)) {
    fprintf(stderr, "kiln-key: could not write the private key: %s\n", g_reason.c_str());
    return 1;
  }
  if (!WriteNewFile(publicPath, pub, false)) {
    Remove(privatePath);
    fprintf(stderr, "kiln-key: could not write the public key: %s\n", g_reason.c_str());
    return 1;
  }
  printf("made a %u-bit key: %s, %s\n", bits, publicPath.c_str(), privatePath.c_str());
  return 0;
}

int Sign(const std::string &keyPath, const std::string &given) {
  // A symbolic link is followed: its target is the file that gets signed.
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec) {
    fprintf(stderr, "kiln-key: cannot read %s: %s\n", given.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string path = resolved.string();
  if (SameFile(keyPath, path)) {
    fprintf(stderr, "kiln-key: %s is the key itself\n", given.c_str());
    return 2;
  }
  Key key;
  if (!LoadKey(keyPath, true, key)) {
    fprintf(stderr, "kiln-key: %s\n", g_reason.c_str());
    return 1;
  }
  Bytes data;
  FileInfo info;
  if (!ReadFile(path, data, &info)) {
    fprintf(stderr, "kiln-key: cannot read %s\n", g_reason.c_str());
    return 1;
  }
  if (data.size() > 0xFFFFFFFFu - key.n - 4) {
    fprintf(stderr, "kiln-key: %s is too large to sign\n", given.c_str());
    return 1;
  }
  const Bytes old = data;
  uint32_t size = static_cast<uint32_t>(data.size());
  data.resize(data.size() + key.n + 4);
  if (!KSignatureSign(data.data(), &size, key.modulus.data(), key.n, key.privateExponent.data(),
                      static_cast<uint32_t>(key.privateExponent.size()), key.publicExponent.data(),
                      static_cast<uint32_t>(key.publicExponent.size()))) {
    fprintf(stderr, "kiln-key: the key's two halves do not match\n");
    return 1;
  }
  data.resize(size);
  if (!ReplaceContents(path, old, data, info)) {
    fprintf(stderr, "kiln-key: cannot write %s\n", g_reason.c_str());
    return 1;
  }
  return 0;
}

int Verify(const std::string &keyPath, const std::string &path) {
  Key key;
  if (!LoadKey(keyPath, false, key)) {
    fprintf(stderr, "kiln-key: %s\n", g_reason.c_str());
    return 1;
  }
  Bytes data;
  if (!ReadFile(path, data)) {
    fprintf(stderr, "kiln-key: cannot read %s\n", g_reason.c_str());
    return 1;
  }
  if (data.size() > 0xFFFFFFFFu) {
    fprintf(stderr, "kiln-key: %s is too large to verify\n", path.c_str());
    return 1;
  }
  int valid = KSignatureVerify(data.data(), static_cast<uint32_t>(data.size()), key.modulus.data(), key.n,
                               key.publicExponent.data(), static_cast<uint32_t>(key.publicExponent.size()));
  printf("%s: %s\n", path.c_str(), valid ? "valid signature" : "no valid signature");
  return valid ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  KMemInitialize();
  if (argc < 2) return Usage();
  try {
    std::string command = argv[1];
    if (command == "generate") return Generate(argc - 2, argv + 2);
    if (command == "sign" && argc == 4) return Sign(argv[2], argv[3]);
    if (command == "verify" && argc == 4) return Verify(argv[2], argv[3]);
  } catch (const std::exception &error) {
    fprintf(stderr, "kiln-key: %s\n", error.what());
    return 1;
  }
  return Usage();
}
