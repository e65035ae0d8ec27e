// KMd5.cpp - MD5 (RFC 1321): 64-byte blocks, four rounds of sixteen steps over
// a little-endian message schedule, the bit length appended little-endian.
#include "KDigestBlocks.h"
#include "KMd5.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Per-step left rotations, four per round.
constexpr uint32_t KMD5_SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The additive constants: T[i] = floor(2^32 * |sin(i + 1)|), i in radians.
// Every value is exact in double precision, so they are computed once rather
// than typed in.
struct KMd5Table {
  uint32_t t[64];
  KMd5Table() {
    for (int i = 0; i < 64; ++i) t[i] = static_cast<uint32_t>(std::floor(4294967296.0 * std::fabs(std::sin(i + 1.0))));
  }
};

const uint32_t *KMd5Constants() {
  static const KMd5Table table;
  return table.t;
}

uint32_t KMd5Load(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void KMd5Store(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void KMd5Transform(uint32_t state[4], const uint8_t block[64]) {
  const uint32_t *t = KMd5Constants();
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = KMd5Load(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // One step: a = b + ((a + f(b, c, d) + x[k] + t[i]) <<< s), then the four
  // words rotate so that the new value becomes b.
  auto step = [&](uint32_t f, int i, int k) {
    uint32_t next = b + std::rotl(a + f + x[k] + t[i], static_cast<int>(KMD5_SHIFT[i / 16][i % 4]));
    a = d;
    d = c;
    c = b;
    b = next;
  };
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i);
  for (int i = 16; i < 32; ++i) step((b & d) | (c & ~d), i, (5 * i + 1) % 16);
  for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) % 16);
  for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) % 16);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(KMD5_CONTEXT *context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301u;
  context->state[1] = 0xEFCDAB89u;
  context->state[2] = 0x98BADCFEu;
  context->state[3] = 0x10325476u;
}

void MD5Update(KMD5_CONTEXT *context, const void *data, uint32_t size) { KDigestFeed(context, data, size, KMd5Transform); }

void MD5Final(KMD5_CONTEXT *context, uint8_t digest[16]) {
  uint8_t length[8];
  KMd5Store(length, context->count[0]);
  KMd5Store(length + 4, context->count[1]);
  KDigestPad(context, length, MD5Update);
  for (int i = 0; i < 4; ++i) KMd5Store(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
}
