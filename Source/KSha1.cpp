// KSha1.cpp - SHA-1 (FIPS 180-1): 64-byte blocks, an eighty-word big-endian
// schedule with the one-bit rotation, four groups of twenty steps, the bit
// length appended big-endian.
//
// Two compression functions: portable C++ that keeps the schedule in a
// sixteen-word ring, and, on x86 processors that have them, the SHA
// extensions (four steps per instruction). The choice is made once, on the
// first block, from what the processor reports.
#include "KDigestBlocks.h"
#include "KSha1.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KSHA1_HAVE_SHA_NI 1
#endif

namespace {

constexpr uint32_t KSHA1_K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

uint32_t KSha1Load(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void KSha1Store(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The step functions in forms with one operation fewer than the textbook's:
// "b chooses c or d" as a masked blend, majority as two disjoint parts.
inline uint32_t KSha1Choose(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t KSha1Majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) + (d & (b ^ c)); }
inline uint32_t KSha1Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }

// Schedule word i (16 and above) from the ring of the last sixteen.
inline uint32_t KSha1Next(uint32_t w[16], int i) {
  uint32_t v = std::rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
  w[i & 15] = v;
  return v;
}

// One step in place: the new a lands in e's word and b turns by 30; the
// caller names the words in their next roles.
inline void KSha1Step(uint32_t a, uint32_t &b, uint32_t &e, uint32_t mixed) {
  e += std::rotl(a, 5) + mixed;
  b = std::rotl(b, 30);
}

// Twenty steps with one step function, five per pass with the words' roles
// rotated in the arguments so that no values move between steps.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void KSha1Twenty(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t w[16], int first,
                        uint32_t k) {
#pragma GCC unroll 4
  for (int i = first; i < first + 20; i += 5) {
    auto word = [&](int j) { return j < 16 ? w[j] : KSha1Next(w, j); };
    KSha1Step(a, b, e, F(b, c, d) + k + word(i));
    KSha1Step(e, a, d, F(a, b, c) + k + word(i + 1));
    KSha1Step(d, e, c, F(e, a, b) + k + word(i + 2));
    KSha1Step(c, d, b, F(d, e, a) + k + word(i + 3));
    KSha1Step(b, c, a, F(c, d, e) + k + word(i + 4));
  }
}

#ifdef KSHA1_HAVE_SHA_NI
// The SHA instructions hold a, b, c, d in one register (a in the top lane)
// and carry e, already added to the next four schedule words, in another.
// sha1rnds4 runs four steps; sha1nexte turns the a of four steps back into
// the e of the next four and adds it to their words; sha1msg1, a xor and
// sha1msg2 extend the schedule by four words from the sixteen before.
#define KSHA1_NI_TARGET __attribute__((target("sha,sse4.1")))

template <int F>
KSHA1_NI_TARGET inline void KSha1NiFour(__m128i &abcd, __m128i &previous, __m128i w[4], int group) {
  __m128i &words = w[group & 3];
  if (group >= 4)
    words = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(words, w[(group + 1) & 3]), w[(group + 2) & 3]),
                               w[(group + 3) & 3]);
  __m128i e = _mm_sha1nexte_epu32(previous, words);
  previous = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, F);
}

template <int F>
KSHA1_NI_TARGET inline void KSha1NiTwenty(__m128i &abcd, __m128i &previous, __m128i w[4], int first) {
  for (int group = first; group < first + 5; ++group) KSha1NiFour<F>(abcd, previous, w, group);
}

KSHA1_NI_TARGET void KSha1TransformNi(uint32_t state[5], const uint8_t block[64]) {
  // Reverses the bytes of a whole register: the big-endian words land with
  // the first in the top lane.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090A0B0C0D0E0Fll);
  const __m128i abcdStart = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  const __m128i eStart = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i)), reverse);

  __m128i abcd = abcdStart;
  __m128i previous = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(eStart, w[0]), 0);
  for (int group = 1; group < 5; ++group) KSha1NiFour<0>(abcd, previous, w, group);
  KSha1NiTwenty<1>(abcd, previous, w, 5);
  KSha1NiTwenty<2>(abcd, previous, w, 10);
  KSha1NiTwenty<3>(abcd, previous, w, 15);
  __m128i e = _mm_sha1nexte_epu32(previous, eStart);
  abcd = _mm_shuffle_epi32(_mm_add_epi32(abcd, abcdStart), 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

bool KSha1ProcessorHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}
#endif

void KSha1Transform(uint32_t state[5], const uint8_t block[64]) {
  static const KDigestTransform chosen = [] {
    KDigestTransform accelerated = KSha1TransformAccelerated();
    return accelerated ? accelerated : KSha1TransformPortable;
  }();
  chosen(state, block);
}

}  // namespace

void KSha1TransformPortable(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = KSha1Load(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  KSha1Twenty<KSha1Choose>(a, b, c, d, e, w, 0, KSHA1_K[0]);
  KSha1Twenty<KSha1Parity>(a, b, c, d, e, w, 20, KSHA1_K[1]);
  KSha1Twenty<KSha1Majority>(a, b, c, d, e, w, 40, KSHA1_K[2]);
  KSha1Twenty<KSha1Parity>(a, b, c, d, e, w, 60, KSHA1_K[3]);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

KDigestTransform KSha1TransformAccelerated() {
#ifdef KSHA1_HAVE_SHA_NI
  static const bool available = KSha1ProcessorHasSha();
  return available ? KSha1TransformNi : nullptr;
#else
  return nullptr;
#endif
}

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
