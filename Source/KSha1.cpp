// KSha1.cpp - SHA-1 (FIPS 180-1): 64-byte blocks, an eighty-word big-endian
// schedule with the one-bit rotation, four groups of twenty steps, the bit
// length appended big-endian.
#include "KDigestBlocks.h"
#include "KSha1.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t KSHA1_K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

uint32_t KSha1Load(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void KSha1Store(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t KSha1Choose(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
inline uint32_t KSha1Majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (b & d) | (c & d); }

// One step in place: the new a lands in e's word and b turns by 30; the
// caller names the words in their next roles.
inline void KSha1Step(uint32_t a, uint32_t &b, uint32_t, uint32_t, uint32_t &e, uint32_t mixed) {
  e += std::rotl(a, 5) + mixed;
  b = std::rotl(b, 30);
}

void KSha1Transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = KSha1Load(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Five steps per pass with the words' roles rotated in the arguments, so
  // no values move between steps.
  for (int i = 0; i < 20; i += 5) {
    KSha1Step(a, b, c, d, e, KSha1Choose(b, c, d) + KSHA1_K[0] + w[i]);
    KSha1Step(e, a, b, c, d, KSha1Choose(a, b, c) + KSHA1_K[0] + w[i + 1]);
    KSha1Step(d, e, a, b, c, KSha1Choose(e, a, b) + KSHA1_K[0] + w[i + 2]);
    KSha1Step(c, d, e, a, b, KSha1Choose(d, e, a) + KSHA1_K[0] + w[i + 3]);
    KSha1Step(b, c, d, e, a, KSha1Choose(c, d, e) + KSHA1_K[0] + w[i + 4]);
  }
  for (int i = 20; i < 40; i += 5) {
    KSha1Step(a, b, c, d, e, (b ^ c ^ d) + KSHA1_K[1] + w[i]);
    KSha1Step(e, a, b, c, d, (a ^ b ^ c) + KSHA1_K[1] + w[i + 1]);
    KSha1Step(d, e, a, b, c, (e ^ a ^ b) + KSHA1_K[1] + w[i + 2]);
    KSha1Step(c, d, e, a, b, (d ^ e ^ a) + KSHA1_K[1] + w[i + 3]);
    KSha1Step(b, c, d, e, a, (c ^ d ^ e) + KSHA1_K[1] + w[i + 4]);
  }
  for (int i = 40; i < 60; i += 5) {
    KSha1Step(a, b, c, d, e, KSha1Majority(b, c, d) + KSHA1_K[2] + w[i]);
    KSha1Step(e, a, b, c, d, KSha1Majority(a, b, c) + KSHA1_K[2] + w[i + 1]);
    KSha1Step(d, e, a, b, c, KSha1Majority(e, a, b) + KSHA1_K[2] + w[i + 2]);
    KSha1Step(c, d, e, a, b, KSha1Majority(d, e, a) + KSHA1_K[2] + w[i + 3]);
    KSha1Step(b, c, d, e, a, KSha1Majority(c, d, e) + KSHA1_K[2] + w[i + 4]);
  }
  for (int i = 60; i < 80; i += 5) {
    KSha1Step(a, b, c, d, e, (b ^ c ^ d) + KSHA1_K[3] + w[i]);
    KSha1Step(e, a, b, c, d, (a ^ b ^ c) + KSHA1_K[3] + w[i + 1]);
    KSha1Step(d, e, a, b, c, (e ^ a ^ b) + KSHA1_K[3] + w[i + 2]);
    KSha1Step(c, d, e, a, b, (d ^ e ^ a) + KSHA1_K[3] + w[i + 3]);
    KSha1Step(b, c, d, e, a, (c ^ d ^ e) + KSHA1_K[3] + w[i + 4]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void SHA1Init(KSHA1_CONTEXT *context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
  context->state[4] = 0xC3D2E1F0u;
}

void SHA1Update(KSHA1_CONTEXT *context, const void *data, uint32_t size) { KDigestFeed(context, data, size, KSha1Transform); }

void SHA1Final(KSHA1_CONTEXT *context, uint8_t digest[20]) {
  uint8_t length[8];
  KSha1Store(length, context->count[1]);
  KSha1Store(length + 4, context->count[0]);
  KDigestPad(context, length, SHA1Update);
  for (int i = 0; i < 5; ++i) KSha1Store(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
}
