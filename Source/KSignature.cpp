// KSignature.cpp - RSA signatures over SHA-1 digests, appended to the signed
// data as the tag "NGIS" and n little-endian bytes.
//
// The verifier hashes data as it arrives but always holds back the last
// n + 4 bytes it was fed: only when the data ends do we know that those are
// the signature block and not content.
#include "KSignature.h"

#include "KBig.h"
#include "KErr.h"
#include "KMem.h"
#include "KSha1.h"

#include <cstring>

namespace {

constexpr uint32_t KSIGNATURE_DIGEST_SIZE = 20;
// The message representative: the digest in the low bytes, the fill byte up
// to the top byte, the marker at the top. A zero marker keeps the
// representative below every n-byte modulus.
constexpr uint8_t KSIGNATURE_FILL = 0xFF;
constexpr uint8_t KSIGNATURE_MARKER = 0x00;

// A block from the memory manager that frees itself.
class KSignatureBlock {
 public:
  explicit KSignatureBlock(uint32_t size) : data_(static_cast<uint8_t *>(KMEM_ALLOC(size ? size : 1, KMEM_ZERO))) {}
  ~KSignatureBlock() { KMEM_FREE(data_); }
  KSignatureBlock(const KSignatureBlock &) = delete;
  KSignatureBlock &operator=(const KSignatureBlock &) = delete;
  uint8_t *get() const { return data_; }

 private:
  uint8_t *data_;
};

class KSignatureNumber {
 public:
  KSignatureNumber() { KBigNew(&n_); }
  ~KSignatureNumber() { KBigDel(n_); }
  KSignatureNumber(const KSignatureNumber &) = delete;
  KSignatureNumber &operator=(const KSignatureNumber &) = delete;
  operator KBig() const { return n_; }

 private:
  KBig n_ = nullptr;
};

void KSignatureRepresentative(uint8_t *out, uint32_t n, const uint8_t digest[KSIGNATURE_DIGEST_SIZE]) {
  memcpy(out, digest, KSIGNATURE_DIGEST_SIZE);
  memset(out + KSIGNATURE_DIGEST_SIZE, KSIGNATURE_FILL, n - KSIGNATURE_DIGEST_SIZE - 1);
  out[n - 1] = KSIGNATURE_MARKER;
}

// buffer = buffer^exponent mod modulus, as n little-endian bytes. A buffer
// that is not below the modulus is refused: it would only alias a smaller
// value and make a second byte string for the same signature.
bool KSignatureTransform(uint8_t *buffer, uint32_t n, const void *modulus, const void *exponent,
                         uint32_t exponentLength) {
  KSignatureNumber m, e, x;
  KBigFromBinary(m, modulus, n);
  KBigFromBinary(e, exponent, exponentLength);
  KBigFromBinary(x, buffer, n);
  if (KBigCompare(x, m) >= 0) return false;
  KBigPowMod(x, x, e, m);
  uint32_t written = 0;
  KBigToBinary(x, buffer, n, &written);
  memset(buffer + written, 0, n - written);
  return true;
}

// Whether a public key can mean anything: an n-byte modulus of at least one
// digest block that is odd (an even one is no product of two large primes),
// and an exponent of at least 3 (with 1 the signature is the representative
// itself, with 2 squaring is not even a permutation).
bool KSignatureKeyUsable(const void *modulus, uint32_t n, const void *exponent, uint32_t exponentLength) {
  if (!modulus || !exponent || n < KSIGNATURE_MIN_MODULUS) return false;
  if (!(static_cast<const uint8_t *>(modulus)[0] & 1)) return false;
  const uint8_t *e = static_cast<const uint8_t *>(exponent);
  for (uint32_t i = 1; i < exponentLength; ++i)
    if (e[i]) return true;
  return exponentLength && e[0] >= 3;
}

bool KSignatureHasTag(const uint8_t *p) { return memcmp(p, KSIGNATURE_TAG, KSIGNATURE_TAG_SIZE) == 0; }

}  // namespace

struct KSIGNATURE_VERIFIER {
  uint32_t n;
  uint32_t exponentLength;
  uint32_t held;
  uint32_t windowSize;
  uint8_t *window;
  KSHA1_CONTEXT sha;
};

int KSignatureBegin(HKSIGNATURE *verifier, uint32_t n, uint32_t exponentLength) {
  if (!verifier) return 0;
  *verifier = nullptr;
  if (n > 0xFFFFFFFFu - KSIGNATURE_TAG_SIZE) return 0;  // the window size would wrap
  auto *v = static_cast<KSIGNATURE_VERIFIER *>(
      KMemAlloc(sizeof(KSIGNATURE_VERIFIER), "KSIGNATURE_VERIFIER", KERR_LINE_OBJECT, KMEM_ZERO));
  v->n = n;
  v->exponentLength = exponentLength;
  v->windowSize = n + KSIGNATURE_TAG_SIZE;
  v->window = static_cast<uint8_t *>(KMEM_ALLOC(v->windowSize, KMEM_ZERO));
  SHA1Init(&v->sha);
  *verifier = v;
  return 1;
}

void KSignatureUpdate(HKSIGNATURE v, const void *data, uint32_t size) {
  if (!v || !size) return;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  if (size < v->windowSize) {
    // Bytes pushed out of the window by the new ones are content: hash them.
    uint64_t total = static_cast<uint64_t>(v->held) + size;
    if (total > v->windowSize) {
      uint32_t leaving = static_cast<uint32_t>(total - v->windowSize);
      SHA1Update(&v->sha, v->window, leaving);
      memmove(v->window, v->window + leaving, v->held - leaving);
      v->held -= leaving;
    }
    memcpy(v->window + v->held, in, size);
    v->held += size;
    return;
  }
  SHA1Update(&v->sha, v->window, v->held);
  SHA1Update(&v->sha, in, size - v->windowSize);
  memcpy(v->window, in + size - v->windowSize, v->windowSize);
  v->held = v->windowSize;
}

int KSignatureEnd(HKSIGNATURE v, const void *modulus, const void *exponent) {
  if (!v) return 0;
  int valid = 0;
  uint32_t n = v->n;
  if (KSignatureKeyUsable(modulus, n, exponent, v->exponentLength) && v->held == v->windowSize &&
      KSignatureHasTag(v->window)) {
    uint8_t digest[KSIGNATURE_DIGEST_SIZE];
    SHA1Final(&v->sha, digest);
    KSignatureBlock expected(n), signature(n);
    KSignatureRepresentative(expected.get(), n, digest);
    memcpy(signature.get(), v->window + KSIGNATURE_TAG_SIZE, n);
    valid = KSignatureTransform(signature.get(), n, modulus, exponent, v->exponentLength) &&
            memcmp(signature.get(), expected.get(), n) == 0;
  }
  KMEM_FREE(v->window);
  KMemFree(v, "KSIGNATURE_VERIFIER", KERR_LINE_OBJECT, 0);
  return valid;
}

int KSignatureVerify(const void *data, uint32_t size, const void *modulus, uint32_t n, const void *exponent,
                     uint32_t exponentLength) {
  HKSIGNATURE v = nullptr;
  if (!KSignatureBegin(&v, n, exponentLength)) return 0;
  KSignatureUpdate(v, data, size);
  return KSignatureEnd(v, modulus, exponent);
}

int KSignatureSign(void *buffer, uint32_t *size, const void *modulus, uint32_t n, const void *privateExponent,
                   uint32_t privateLength, const void *publicExponent, uint32_t publicLength) {
  if (!buffer || !size || n > 0xFFFFFFFFu - KSIGNATURE_TAG_SIZE ||
      !KSignatureKeyUsable(modulus, n, publicExponent, publicLength))
    return 0;
  uint8_t *data = static_cast<uint8_t *>(buffer);
  uint32_t content = *size;
  if (content >= n + KSIGNATURE_TAG_SIZE && KSignatureHasTag(data + content - n - KSIGNATURE_TAG_SIZE))
    content -= n + KSIGNATURE_TAG_SIZE;
  if (content > 0xFFFFFFFFu - KSIGNATURE_TAG_SIZE - n) return 0;  // the signed size would not fit

  KSHA1_CONTEXT sha;
  uint8_t digest[KSIGNATURE_DIGEST_SIZE];
  SHA1Init(&sha);
  SHA1Update(&sha, data, content);
  SHA1Final(&sha, digest);
  KSignatureBlock expected(n), signature(n), check(n);
  KSignatureRepresentative(expected.get(), n, digest);
  memcpy(signature.get(), expected.get(), n);
  if (!KSignatureTransform(signature.get(), n, modulus, privateExponent, privateLength)) return 0;
  // The public exponent must give the representative back, or the key pair
  // does not match and the block would never verify.
  memcpy(check.get(), signature.get(), n);
  if (!KSignatureTransform(check.get(), n, modulus, publicExponent, publicLength) ||
      memcmp(check.get(), expected.get(), n) != 0)
    return 0;
  memcpy(data + content, KSIGNATURE_TAG, KSIGNATURE_TAG_SIZE);
  memcpy(data + content + KSIGNATURE_TAG_SIZE, signature.get(), n);
  *size = content + n + KSIGNATURE_TAG_SIZE;
  return 1;
}
