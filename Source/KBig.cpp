// KBig.cpp - arbitrary-precision non-negative integers in 32-bit limbs.
//
// A number is a growable limb array, least significant limb first, read from
// a window start index up to its count. Limbs above the highest nonzero one
// may be present and are ignored. Long division slides the window start of
// its working remainder and quotient down one limb per quotient digit, so the
// ordinary limb routines work on the part of the number that matters.
//
// Every handle owns sixteen scratch numbers used as a stack: an operation
// takes what it needs from the destination's stack on entry and gives it
// back on exit, and nested steps stack further. Scratch numbers keep their
// storage, so repeated work of one size allocates nothing after the first
// call. Modular exponentiation inside a prime test inside KBigMakePrime is
// the deepest nesting and uses fifteen.
#include "KBig.h"

#include "KErr.h"
#include "KMem.h"
#include "KPlatRandom.h"
#include "KStr.h"

#include <array>
#include <bit>
#include <cstring>
#include <typeinfo>
#include <type_traits>

namespace {

constexpr uint32_t KBIG_SCRATCH_COUNT = 16;
constexpr uint32_t KBIG_LIMB_STEP_CAP = 64;   // growth step cap of limb arrays
constexpr uint32_t KBIG_BYTE_STEP_CAP = 256;  // ... of byte and character arrays
constexpr uint64_t KBIG_RANDOM_SEED = 0x2545F4914F6CDD1Dull;
// Marsaglia's multiply-with-carry multipliers as the limbs of one constant.
constexpr uint32_t KBIG_RANDOM_MULTIPLIER[2] = {18000, 36969};
constexpr uint32_t KBIG_DECIMAL_CHUNK = 1000000000u;  // 10^9, nine digits per division
constexpr uint32_t KBIG_MR_BASES[] = {3, 5, 7, 11, 13, 17};

template <class T>
struct KBigArray {
  uint32_t capacity;
  uint32_t count;
  T *data;
  uint32_t step;
};

struct KBigNum {
  KBigArray<uint32_t> limbs;
  uint32_t start;  // window start: the index of the number's first limb
};

// The odd primes from 3 to 1021, for trial division, sieved at compile time.
constexpr auto KBigSmallPrimes() {
  std::array<uint16_t, 171> primes{};
  size_t found = 0;
  for (uint32_t n = 3; n <= 1021; n += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= n; d += 2)
      if (n % d == 0) prime = false;
    if (prime) primes[found++] = static_cast<uint16_t>(n);
  }
  return std::pair{primes, found};
}
constexpr auto KBIG_SMALL_PRIMES_AND_COUNT = KBigSmallPrimes();
static_assert(KBIG_SMALL_PRIMES_AND_COUNT.second == 171, "171 odd primes up to 1021");
constexpr auto KBIG_SMALL_PRIMES = KBIG_SMALL_PRIMES_AND_COUNT.first;

}  // namespace

struct KBIGHANDLE {
  KBigNum num;
  KBigNum scratch[KBIG_SCRATCH_COUNT];
  uint32_t top;  // scratch numbers in use
  KBIGBYTES output;
  // Modular exponentiation's 64-bit working words (modulus, window table,
  // accumulator, products); kept between calls like the scratch numbers.
  KBigArray<uint64_t> words;
};

namespace {

// --- growable arrays ----------------------------------------------------------

// Grows the array to hold at least `needed` elements. The capacity becomes
// `needed` rounded up to the step: the highest power of two not above it
// until the cap is reached, then the cap for good. Growing in place is tried
// first, since a heap block can often extend into its free buddy.
template <class A>
void KBigGrow(A &array, uint32_t needed, uint32_t cap) {
  using T = std::remove_pointer_t<decltype(array.data)>;
  if (array.capacity >= needed) return;
  uint32_t step = array.step;
  if (!step) {
    if (needed >= cap)
      step = array.step = cap;
    else
      step = std::bit_floor(needed);
  }
  uint64_t capacity = (static_cast<uint64_t>(needed) + step - 1) / step * step;
  if (capacity > 0xFFFFFFFFull) capacity = needed;
  const char *tag = typeid(std::remove_cv_t<T>).name();
  size_t bytes = static_cast<size_t>(capacity) * sizeof(T);
  void *grown = array.data ? KMemReAlloc(array.data, bytes, tag, KERR_LINE_OBJECT, KMEM_NO_MOVE) : nullptr;
  if (!grown) {
    grown = KMemAlloc(bytes, tag, KERR_LINE_OBJECT, 0);
    if (array.data) {
      if (array.count) memcpy(grown, array.data, static_cast<size_t>(array.count) * sizeof(T));
      KMemFree(array.data, tag, KERR_LINE_OBJECT, 0);
    }
  }
  array.data = static_cast<T *>(grown);
  array.capacity = static_cast<uint32_t>(capacity);
}

template <class A>
void KBigFreeArray(A &array) {
  using T = std::remove_pointer_t<decltype(array.data)>;
  if (array.data) KMemFree(array.data, typeid(std::remove_cv_t<T>).name(), KERR_LINE_OBJECT, 0);
  array = {};
}

// --- limb routines ----------------------------------------------------------------
// Raw loops over limb pointers; lengths are in limbs. A result may be the same
// memory as the first operand where noted.

uint32_t KBigSignificant(const uint32_t *a, uint32_t n) {
  while (n && !a[n - 1]) --n;
  return n;
}

int KBigCompareLimbs(const uint32_t *a, uint32_t na, const uint32_t *b, uint32_t nb) {
  na = KBigSignificant(a, na);
  nb = KBigSignificant(b, nb);
  if (na != nb) return na > nb ? 1 : -1;
  for (uint32_t i = na; i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

// The working loops below step through the 32-bit limbs two at a time as one
// 64-bit word (an even-indexed limb and the one above it), with 128-bit
// intermediate products, and finish an odd limb left over on its own. The
// stored form stays 32-bit limbs; only the arithmetic is wider.
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 KBigWide;
#else
// Targets without a 128-bit integer (32-bit x86) get a pair of 64-bit words
// with the few operations the loops use; shifts and products wrap at 128
// bits as the built-in type does.
class KBigWide {
 public:
  constexpr KBigWide(uint64_t low = 0) : m_high(0), m_low(low) {}
  constexpr KBigWide(uint64_t high, uint64_t low) : m_high(high), m_low(low) {}
  explicit constexpr operator uint64_t() const { return m_low; }
  explicit constexpr operator uint32_t() const { return static_cast<uint32_t>(m_low); }
  explicit constexpr operator bool() const { return (m_high | m_low) != 0; }

  friend constexpr KBigWide operator+(KBigWide a, KBigWide b) {
    const uint64_t low = a.m_low + b.m_low;
    return KBigWide(a.m_high + b.m_high + (low < a.m_low), low);
  }
  constexpr KBigWide &operator+=(KBigWide b) { return *this = *this + b; }
  friend constexpr KBigWide operator-(KBigWide a, KBigWide b) {
    return KBigWide(a.m_high - b.m_high - (a.m_low < b.m_low), a.m_low - b.m_low);
  }
  friend constexpr KBigWide operator*(KBigWide a, KBigWide b) {
    KBigWide p = Product(a.m_low, b.m_low);
    p.m_high += a.m_high * b.m_low + a.m_low * b.m_high;
    return p;
  }
  friend constexpr KBigWide operator|(KBigWide a, KBigWide b) {
    return KBigWide(a.m_high | b.m_high, a.m_low | b.m_low);
  }
  friend constexpr KBigWide operator<<(KBigWide a, unsigned n) {
    if (n == 0) return a;
    if (n >= 128) return KBigWide();
    if (n >= 64) return KBigWide(a.m_low << (n - 64), 0);
    return KBigWide(a.m_high << n | a.m_low >> (64 - n), a.m_low << n);
  }
  friend constexpr KBigWide operator>>(KBigWide a, unsigned n) {
    if (n == 0) return a;
    if (n >= 128) return KBigWide();
    if (n >= 64) return KBigWide(a.m_high >> (n - 64));
    return KBigWide(a.m_high >> n, a.m_low >> n | a.m_high << (64 - n));
  }
  friend constexpr bool operator>(KBigWide a, KBigWide b) {
    return a.m_high != b.m_high ? a.m_high > b.m_high : a.m_low > b.m_low;
  }
  friend constexpr bool operator<(KBigWide a, KBigWide b) { return b > a; }
  friend constexpr KBigWide operator/(KBigWide a, uint64_t m) {
    uint64_t remainder = 0;
    return Divide(a, m, &remainder);
  }
  friend constexpr KBigWide operator%(KBigWide a, uint64_t m) {
    uint64_t remainder = 0;
    Divide(a, m, &remainder);
    return KBigWide(remainder);
  }
  constexpr KBigWide &operator<<=(unsigned n) { return *this = *this << n; }

 private:
  // Long division by a 64-bit divisor (not 0), a bit at a time: the
  // remainder r stays below m, and a doubled r + 1 that passes 2^64 is still
  // brought back below m by one subtraction.
  static constexpr KBigWide Divide(KBigWide a, uint64_t m, uint64_t *remainder) {
    KBigWide quotient;
    uint64_t r = 0;
    for (int bit = 127; bit >= 0; --bit) {
      const bool over = (r >> 63) != 0;
      r = r << 1 | static_cast<uint64_t>((a >> static_cast<unsigned>(bit)).m_low & 1);
      quotient <<= 1;
      if (over || r >= m) {
        r -= m;
        quotient.m_low |= 1;
      }
    }
    *remainder = r;
    return quotient;
  }

  // The full product of two 64-bit words from four 32-bit ones.
  static constexpr KBigWide Product(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return KBigWide(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), middle << 32 | (p00 & 0xFFFFFFFFu));
  }

  uint64_t m_high, m_low;
};
#endif

inline uint64_t KBigLoadPair(const uint32_t *p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<uint64_t>(p[1]) << 32 | p[0];
  }
}

inline void KBigStorePair(uint32_t *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<uint32_t>(v);
    p[1] = static_cast<uint32_t>(v >> 32);
  }
}

// r = a - b over na limbs (na >= nb); returns the borrow out. r may be a.
uint32_t KBigSubLimbs(uint32_t *r, const uint32_t *a, uint32_t na, const uint32_t *b, uint32_t nb) {
  uint64_t borrow = 0;
  size_t i = 0;
  for (; i + 2 <= nb; i += 2) {
    KBigWide d = static_cast<KBigWide>(KBigLoadPair(a + i)) - KBigLoadPair(b + i) - borrow;
    KBigStorePair(r + i, static_cast<uint64_t>(d));
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  for (; i < na; ++i) {
    uint64_t d = static_cast<uint64_t>(a[i]) - (i < nb ? b[i] : 0) - borrow;
    r[i] = static_cast<uint32_t>(d);
    borrow = d >> 63;
  }
  return static_cast<uint32_t>(borrow);
}

// r[0..n) -= a[0..n) * m; returns the limb to subtract above. This is the
// division's inner loop, where modular exponentiation spends most of its
// time; kept out of line, since inlined into the division it spills its
// registers.
[[gnu::noinline]] uint32_t KBigSubMulLimb(uint32_t *r, const uint32_t *a, uint32_t n, uint32_t m) {
  uint64_t carry = 0;
  size_t i = 0;
#pragma GCC unroll 4
  for (; i + 2 <= n; i += 2) {
    KBigWide p = static_cast<KBigWide>(KBigLoadPair(a + i)) * m;
    uint64_t low = static_cast<uint64_t>(p);
    uint64_t high = static_cast<uint64_t>(p >> 64);  // below 2^32: room for both borrows
    uint64_t partial, result;
    bool borrowLow = __builtin_sub_overflow(KBigLoadPair(r + i), low, &partial);
    bool borrowCarry = __builtin_sub_overflow(partial, carry, &result);
    KBigStorePair(r + i, result);
    carry = high + borrowLow + borrowCarry;
  }
  if (i < n) {
    uint64_t p = static_cast<uint64_t>(a[i]) * m + carry;
    uint32_t low = static_cast<uint32_t>(p);
    carry = p >> 32;
    uint32_t before = r[i];
    r[i] = before - low;
    carry += before < low;
  }
  return static_cast<uint32_t>(carry);
}

// r[0..n) += a[0..n) * m for a multiplier of up to 64 bits; returns what
// carries out above r[n - 1], which always fits in 64 bits.
uint64_t KBigAddMulRow(uint32_t *r, const uint32_t *a, uint32_t n, uint64_t m) {
  uint64_t carry = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    KBigWide t = static_cast<KBigWide>(KBigLoadPair(a + i)) * m + KBigLoadPair(r + i) + carry;
    KBigStorePair(r + i, static_cast<uint64_t>(t));
    carry = static_cast<uint64_t>(t >> 64);
  }
  if (i < n) {
    KBigWide t = static_cast<KBigWide>(a[i]) * m + r[i] + carry;
    r[i] = static_cast<uint32_t>(t);
    carry = static_cast<uint64_t>(t >> 32);
  }
  return carry;
}

// r[0..na+nb) = a * b, one row per word of b; r must not overlap a or b.
// Every row lands its carry in limbs no earlier row has reached, so only
// the first row's limbs need clearing.
void KBigMulLimbs(uint32_t *r, const uint32_t *a, uint32_t na, const uint32_t *b, uint32_t nb) {
  memset(r, 0, static_cast<size_t>(na) * sizeof *r);
  uint32_t j = 0;
  for (; j + 2 <= nb; j += 2) KBigStorePair(r + j + na, KBigAddMulRow(r + j, a, na, KBigLoadPair(b + j)));
  if (j < nb) r[j + na] = static_cast<uint32_t>(KBigAddMulRow(r + j, a, na, b[j]));
}

// r[0..4w) = a * a for a number of w words (2w limbs), column by column. In
// each column every cross product a[i] * a[j] with i < j is formed once into
// a two-word accumulator that carries into a third, the sum is doubled, and
// the square and the carry from the column below are added.
void KBigSquareWords(uint32_t *r, const uint32_t *a, uint32_t w) {
  if (!w) return;
  KBigWide carry = 0;
  for (uint32_t k = 0; k + 1 < 2 * w; ++k) {
    KBigWide low = 0;
    uint64_t high = 0;
    uint32_t i = k < w ? 0 : k - w + 1;
    for (; i < k - i; ++i) {
      KBigWide p = static_cast<KBigWide>(KBigLoadPair(a + 2 * i)) * KBigLoadPair(a + 2 * (k - i));
      low += p;
      high += low < p;
    }
    high = high << 1 | static_cast<uint64_t>(low >> 127);
    low <<= 1;
    if (i == k - i) {
      uint64_t x = KBigLoadPair(a + 2 * i);
      KBigWide square = static_cast<KBigWide>(x) * x;
      low += square;
      high += low < square;
    }
    low += carry;
    high += low < carry;
    KBigStorePair(r + 2 * k, static_cast<uint64_t>(low));
    carry = static_cast<KBigWide>(high) << 64 | low >> 64;
  }
  KBigStorePair(r + 4 * w - 2, static_cast<uint64_t>(carry));
}

// r[0..2n) = a * a. With an odd count the top limb t is left out of the
// columns: a^2 = low^2 + 2 t low 2^(32(n-1)) + t^2 2^(64(n-1)), the middle
// term one row with the doubled multiplier.
void KBigSquareLimbs(uint32_t *r, const uint32_t *a, uint32_t n) {
  KBigSquareWords(r, a, n / 2);
  if (n % 2 == 0) return;
  uint64_t t = a[n - 1];
  uint64_t carry = KBigAddMulRow(r + n - 1, a, n - 1, 2 * t);
  KBigStorePair(r + 2 * n - 2, carry + t * t);
}

// r = a / d, limb by limb from the top; returns the remainder. r may be a,
// or null for the remainder alone.
uint32_t KBigDivLimb(uint32_t *r, const uint32_t *a, uint32_t n, uint32_t d) {
  uint64_t rest = 0;
  for (uint32_t i = n; i-- > 0;) {
    uint64_t dividend = (rest << 32) | a[i];
    if (r) r[i] = static_cast<uint32_t>(dividend / d);
    rest = dividend % d;
  }
  return static_cast<uint32_t>(rest);
}

// r[0..n) = a << s for s below 32; returns the bits shifted out. r may be a.
uint32_t KBigShiftLeftLimbs(uint32_t *r, const uint32_t *a, uint32_t n, uint32_t s) {
  if (!n) return 0;
  if (!s) {
    memmove(r, a, static_cast<size_t>(n) * sizeof *r);
    return 0;
  }
  uint32_t out = a[n - 1] >> (32 - s);
  for (uint32_t i = n - 1; i > 0; --i) r[i] = (a[i] << s) | (a[i - 1] >> (32 - s));
  r[0] = a[0] << s;
  return out;
}

// r[0..n) = a >> s for s below 32. r may be a.
void KBigShiftRightLimbs(uint32_t *r, const uint32_t *a, uint32_t n, uint32_t s) {
  if (!n) return;
  if (!s) {
    memmove(r, a, static_cast<size_t>(n) * sizeof *r);
    return;
  }
  for (uint32_t i = 0; i + 1 < n; ++i) r[i] = (a[i] >> s) | (a[i + 1] << (32 - s));
  r[n - 1] = a[n - 1] >> s;
}

// --- numbers ----------------------------------------------------------------------

uint32_t *KBigLimbs(KBigNum &n) { return n.limbs.data ? n.limbs.data + n.start : nullptr; }
const uint32_t *KBigLimbs(const KBigNum &n) { return n.limbs.data ? n.limbs.data + n.start : nullptr; }
uint32_t KBigStored(const KBigNum &n) { return n.limbs.count - n.start; }
uint32_t KBigSignificant(const KBigNum &n) { return KBigSignificant(KBigLimbs(n), KBigStored(n)); }

// Gives the window `length` limbs (old limbs kept, new ones undefined) and
// returns its first limb.
uint32_t *KBigResize(KBigNum &n, uint32_t length) {
  KBigGrow(n.limbs, n.start + length, KBIG_LIMB_STEP_CAP);
  n.limbs.count = n.start + length;
  return KBigLimbs(n);
}

void KBigStrip(KBigNum &n) { n.limbs.count = n.start + KBigSignificant(n); }

void KBigSetSmall(KBigNum &n, uint64_t v) {
  if (!v) {
    n.limbs.count = n.start;
    return;
  }
  uint32_t *r = KBigResize(n, v >> 32 ? 2 : 1);
  r[0] = static_cast<uint32_t>(v);
  if (v >> 32) r[1] = static_cast<uint32_t>(v >> 32);
}

// dst = src (significant limbs only); dst keeps its own window start.
void KBigAssign(KBigNum &dst, const KBigNum &src) {
  if (&dst == &src) return;
  uint32_t n = KBigSignificant(src);
  uint32_t *r = KBigResize(dst, n);
  if (n) memcpy(r, KBigLimbs(src), static_cast<size_t>(n) * sizeof *r);
}

bool KBigIsZeroNum(const KBigNum &n) { return KBigSignificant(n) == 0; }
bool KBigIsOneNum(const KBigNum &n) { return KBigSignificant(n) == 1 && KBigLimbs(n)[0] == 1; }

int KBigCompareNum(const KBigNum &a, const KBigNum &b) {
  return KBigCompareLimbs(KBigLimbs(a), KBigStored(a), KBigLimbs(b), KBigStored(b));
}

// Takes scratch numbers from a handle's stack and gives them all back when it
// goes out of scope.
class KBigScratch {
 public:
  explicit KBigScratch(KBIGHANDLE *h) : h_(h), base_(h->top) {}
  ~KBigScratch() { h_->top = base_; }
  KBigScratch(const KBigScratch &) = delete;
  KBigScratch &operator=(const KBigScratch &) = delete;
  KBIGHANDLE *Handle() const { return h_; }
  KBigNum &Take() {
    if (h_->top >= KBIG_SCRATCH_COUNT)
      KErrFatal(KERR_ASSERTION_FAILURE, "KBig: all %u scratch numbers of a handle are in use", KBIG_SCRATCH_COUNT);
    KBigNum &n = h_->scratch[h_->top++];
    n.start = 0;
    n.limbs.count = 0;
    return n;
  }

 private:
  KBIGHANDLE *h_;
  uint32_t base_;
};

// r = b * c.
void KBigMulNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &c) {
  uint32_t nb = KBigSignificant(b), nc = KBigSignificant(c);
  if (!nb || !nc) {
    r.limbs.count = r.start;
    return;
  }
  if (&r == &b || &r == &c) {
    KBigScratch s(h);
    KBigNum &t = s.Take();
    KBigMulLimbs(KBigResize(t, nb + nc), KBigLimbs(b), nb, KBigLimbs(c), nc);
    KBigStrip(t);
    KBigAssign(r, t);
    return;
  }
  KBigMulLimbs(KBigResize(r, nb + nc), KBigLimbs(b), nb, KBigLimbs(c), nc);
  KBigStrip(r);
}

// r = b * b.
void KBigSquareNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b) {
  uint32_t n = KBigSignificant(b);
  if (!n) {
    r.limbs.count = r.start;
    return;
  }
  if (&r == &b) {
    KBigScratch s(h);
    KBigNum &t = s.Take();
    KBigSquareLimbs(KBigResize(t, 2 * n), KBigLimbs(b), n);
    KBigStrip(t);
    KBigAssign(r, t);
    return;
  }
  KBigSquareLimbs(KBigResize(r, 2 * n), KBigLimbs(b), n);
  KBigStrip(r);
}

// Two-limb values divided by d + 1 for one normalised top limb d below
// 0xFFFFFFFF, the same quotient as the division instruction gives but from a
// multiplication by the reciprocal, which the division's quotient limbs
// share: the product falls short by at most two, which the loop makes good.
class KBigDivideByTopPlusOne {
 public:
  explicit KBigDivideByTopPlusOne(uint32_t d)
      : divisor_(static_cast<uint64_t>(d) + 1), reciprocal_(~0ull / divisor_) {}
  // The quotient of a value below divisor * 2^32, so that it fits in a limb.
  uint32_t operator()(uint64_t value) const {
    uint64_t q = static_cast<uint64_t>((static_cast<KBigWide>(value) * reciprocal_) >> 64);
    uint64_t rest = value - q * divisor_;
    while (rest >= divisor_) {
      ++q;
      rest -= divisor_;
    }
    return static_cast<uint32_t>(q);
  }

 private:
  uint64_t divisor_;
  uint64_t reciprocal_;
};

// Whether the nb + 1 limbs of a division's remainder window are not below
// the nb-limb divisor, whose top limb is nonzero.
bool KBigWindowNotBelow(const uint32_t *w, const uint32_t *divisor, uint32_t nb) {
  if (w[nb]) return true;
  for (uint32_t i = nb; i-- > 0;)
    if (w[i] != divisor[i]) return w[i] > divisor[i];
  return true;
}

// Quotient and remainder of a by b, either output optional. Division by 0
// gives 0 and 0. The work happens in scratch numbers, so the outputs may be
// the operands.
void KBigDivModNum(KBIGHANDLE *h, KBigNum *q, KBigNum *r, const KBigNum &a, const KBigNum &b) {
  uint32_t na = KBigSignificant(a), nb = KBigSignificant(b);
  if (!nb) {
    if (r) r->limbs.count = r->start;
    if (q) q->limbs.count = q->start;
    return;
  }
  if (na < nb) {
    if (r) KBigAssign(*r, a);
    if (q) q->limbs.count = q->start;
    return;
  }
  KBigScratch s(h);
  if (nb == 1) {
    KBigNum &t = s.Take();
    uint32_t *tl = q ? KBigResize(t, na) : nullptr;
    uint32_t rest = KBigDivLimb(tl, KBigLimbs(a), na, KBigLimbs(b)[0]);
    if (r) KBigSetSmall(*r, rest);
    if (q) {
      KBigStrip(t);
      KBigAssign(*q, t);
    }
    return;
  }

  // Normalise so that the divisor's top limb has its high bit set; the
  // estimate below is then at most a few units short.
  KBigNum &rem = s.Take();
  KBigNum &div = s.Take();
  KBigNum &quo = s.Take();
  uint32_t shift = static_cast<uint32_t>(std::countl_zero(KBigLimbs(b)[nb - 1]));
  uint32_t *rl = KBigResize(rem, na + 1);
  rl[na] = KBigShiftLeftLimbs(rl, KBigLimbs(a), na, shift);
  uint32_t *dl = KBigResize(div, nb);
  KBigShiftLeftLimbs(dl, KBigLimbs(b), nb, shift);
  uint32_t d = dl[nb - 1];
  uint32_t nq = na - nb + 1;
  KBigResize(quo, nq);
  const KBigDivideByTopPlusOne byTop(d);

  for (uint32_t j = nq; j-- > 0;) {
    // The remainder window is the nb + 1 limbs from j; the quotient window
    // starts at the digit being found.
    rem.start = j;
    rem.limbs.count = j + nb + 1;
    quo.start = j;
    uint32_t *w = KBigLimbs(rem);
    uint64_t top = (static_cast<uint64_t>(w[nb]) << 32) | w[nb - 1];
    // Dividing by d + 1 never overestimates: the divisor is below (d + 1) * 2^(32(nb-1)).
    uint32_t estimate = d == 0xFFFFFFFFu ? w[nb] : byTop(top);
    w[nb] -= KBigSubMulLimb(w, dl, nb, estimate);
    while (KBigWindowNotBelow(w, dl, nb)) {
      KBigSubLimbs(w, w, nb + 1, dl, nb);
      ++estimate;
    }
    KBigLimbs(quo)[0] = estimate;
  }
  rem.start = 0;
  quo.start = 0;
  rem.limbs.count = nb;
  quo.limbs.count = nq;
  if (r) {
    KBigShiftRightLimbs(KBigLimbs(rem), KBigLimbs(rem), nb, shift);
    KBigStrip(rem);
    KBigAssign(*r, rem);
  }
  if (q) {
    KBigStrip(quo);
    KBigAssign(*q, quo);
  }
}

void KBigModNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &a, const KBigNum &m) { KBigDivModNum(h, nullptr, &r, a, m); }

// r = b * c mod m.
void KBigMulModNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &c, const KBigNum &m) {
  KBigScratch s(h);
  KBigNum &t = s.Take();
  KBigMulNum(h, t, b, c);
  KBigModNum(h, r, t, m);
}

// r = b^e mod m for an even modulus, the exponent read two bits at a time
// against a table of b, b^2 and b^3 mod m, each step reduced by division.
void KBigPowModPlain(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &e, const KBigNum &m) {
  uint32_t ne = KBigSignificant(e);
  if (!ne) {
    KBigSetSmall(r, 1);
    return;
  }
  if (KBigIsZeroNum(m)) {
    KBigSetSmall(r, 0);
    return;
  }
  KBigScratch s(h);
  KBigNum *table[4] = {nullptr, &s.Take(), &s.Take(), &s.Take()};
  KBigNum &acc = s.Take();
  KBigNum &product = s.Take();
  KBigModNum(h, *table[1], b, m);
  KBigSquareNum(h, product, *table[1]);
  KBigModNum(h, *table[2], product, m);
  KBigMulNum(h, product, *table[2], *table[1]);
  KBigModNum(h, *table[3], product, m);
  KBigSetSmall(acc, 1);

  const uint32_t *el = KBigLimbs(e);
  for (uint32_t i = ne; i-- > 0;) {
    uint32_t limb = el[i];
    uint32_t pairs = 16;
    if (i == ne - 1)
      while (!(limb & 0xC0000000u)) {
        limb <<= 2;
        --pairs;
      }
    for (; pairs; --pairs, limb <<= 2) {
      KBigSquareNum(h, product, acc);
      KBigModNum(h, acc, product, m);
      KBigSquareNum(h, product, acc);
      KBigModNum(h, acc, product, m);
      if (uint32_t bits = limb >> 30) {
        KBigMulNum(h, product, acc, *table[bits]);
        KBigModNum(h, acc, product, m);
      }
    }
  }
  KBigAssign(r, acc);
}


// --- Montgomery arithmetic on 64-bit words ------------------------------------------
// An odd modulus m of n words lets every product be reduced without division:
// with R = 2^(64n), numbers are kept as x R mod m, and REDC(t) = t / R mod m
// costs one row of multiplications per word. The exponentiation converts its
// base in once (one long division) and its result out once (one REDC).

// -m^-1 mod 2^64 for an odd m0, by Newton's iteration: each step doubles the
// bits that are right, from the 3 that m0 itself gets right.
uint64_t KBigMontInverse(uint64_t m0) {
  uint64_t x = m0;
  for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
  return 0 - x;
}

// Whether a >= b over n words.
bool KBigWordsNotBelow(const uint64_t *a, const uint64_t *b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// r = a - b over n words; returns the borrow. r may be a.
uint64_t KBigWordsSub(uint64_t *r, const uint64_t *a, const uint64_t *b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KBigWide d = static_cast<KBigWide>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// r = t / R mod m for t (2n words, overwritten) below m R; r gets n words
// below m and may be anywhere outside t's low half.
void KBigMontReduce(uint64_t *r, uint64_t *t, const uint64_t *m, uint64_t inverse, uint32_t n) {
  uint64_t extra = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t q = t[i] * inverse;
    uint64_t carry = 0;
    uint64_t *row = t + i;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < n; ++j) {
      KBigWide p = static_cast<KBigWide>(q) * m[j] + row[j] + carry;
      row[j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    KBigWide sum = static_cast<KBigWide>(row[n]) + carry + extra;
    row[n] = static_cast<uint64_t>(sum);
    extra = static_cast<uint64_t>(sum >> 64);
  }
  // The sum is below 2m: one subtraction at most brings it into range.
  if (extra || KBigWordsNotBelow(t + n, m, n))
    KBigWordsSub(r, t + n, m, n);
  else if (r != t + n)
    memcpy(r, t + n, static_cast<size_t>(n) * sizeof *r);
}

// t[0..2n) = a * b.
void KBigWordsMul(uint64_t *t, const uint64_t *a, const uint64_t *b, uint32_t n) {
  memset(t, 0, static_cast<size_t>(n) * sizeof *t);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    const uint64_t x = a[i];
    uint64_t *row = t + i;
#pragma GCC unroll 8
    for (uint32_t j = 0; j < n; ++j) {
      KBigWide p = static_cast<KBigWide>(x) * b[j] + row[j] + carry;
      row[j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    row[n] = carry;
  }
}

// t[0..2n) = a * a: each cross product once, doubled, then the squares.
void KBigWordsSquare(uint64_t *t, const uint64_t *a, uint32_t n) {
  memset(t, 0, 2 * static_cast<size_t>(n) * sizeof *t);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint64_t carry = 0;
    const uint64_t x = a[i];
#pragma GCC unroll 8
    for (uint32_t j = i + 1; j < n; ++j) {
      KBigWide p = static_cast<KBigWide>(x) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[i + n] = carry;
  }
  uint64_t top = 0;
  for (uint32_t k = 0; k < 2 * n; ++k) {
    const uint64_t v = t[k];
    t[k] = v << 1 | top;
    top = v >> 63;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KBigWide p = static_cast<KBigWide>(a[i]) * a[i] + t[2 * i] + carry;
    t[2 * i] = static_cast<uint64_t>(p);
    KBigWide high = static_cast<KBigWide>(t[2 * i + 1]) + static_cast<uint64_t>(p >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(high);
    carry = static_cast<uint64_t>(high >> 64);
  }
}

// u[0..n) = u mod d for u of `length` words (length >= n >= 2, u[length]
// writable) and d of n words with its top bit set: Knuth's long division,
// each quotient word estimated from the top two words and corrected by the
// third, then at most one add-back.
void KBigWordsMod(uint64_t *u, uint32_t length, const uint64_t *d, uint32_t n) {
  const uint64_t d1 = d[n - 1], d2 = d[n - 2];
  u[length] = 0;
  for (uint32_t j = length - n + 1; j-- > 0;) {
    uint64_t *w = u + j;  // the window w[0..n] is below d * 2^64
    uint64_t qhat, rhat;
    bool rhatFits = true;
    if (w[n] >= d1) {
      qhat = ~0ull;
      KBigWide r = static_cast<KBigWide>(w[n - 1]) + d1;
      rhat = static_cast<uint64_t>(r);
      rhatFits = !(r >> 64);
    } else {
      KBigWide top = static_cast<KBigWide>(w[n]) << 64 | w[n - 1];
      qhat = static_cast<uint64_t>(top / d1);
      rhat = static_cast<uint64_t>(top - static_cast<KBigWide>(qhat) * d1);
    }
    while (rhatFits && static_cast<KBigWide>(qhat) * d2 > (static_cast<KBigWide>(rhat) << 64 | w[n - 2])) {
      --qhat;
      rhat += d1;
      rhatFits = rhat >= d1;
    }
    uint64_t carry = 0, borrow = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < n; ++i) {
      KBigWide p = static_cast<KBigWide>(qhat) * d[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      KBigWide diff = static_cast<KBigWide>(w[i]) - static_cast<uint64_t>(p) - borrow;
      w[i] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    KBigWide diff = static_cast<KBigWide>(w[n]) - carry - borrow;
    w[n] = static_cast<uint64_t>(diff);
    if (diff >> 64) {  // the estimate was one too large: add d back
      uint64_t c = 0;
      for (uint32_t i = 0; i < n; ++i) {
        KBigWide sum = static_cast<KBigWide>(w[i]) + d[i] + c;
        w[i] = static_cast<uint64_t>(sum);
        c = static_cast<uint64_t>(sum >> 64);
      }
      w[n] += c;
    }
  }
}

// Words from limbs: word i holds limbs 2i and 2i + 1; `words` words are
// written, zero beyond the limbs.
void KBigLimbsToWords(uint64_t *w, uint32_t words, const uint32_t *limbs, uint32_t count) {
  for (uint32_t i = 0; i < words; ++i) {
    uint64_t low = 2 * i < count ? limbs[2 * i] : 0;
    uint64_t high = 2 * i + 1 < count ? limbs[2 * i + 1] : 0;
    w[i] = high << 32 | low;
  }
}

// Window width for an exponent of `bits` bits: wider windows save
// multiplications but cost a table of 2^(width - 1) odd powers.
uint32_t KBigWindowWidth(uint32_t bits) {
  return bits > 671 ? 6 : bits > 239 ? 5 : bits > 79 ? 4 : bits > 23 ? 3 : 1;
}

// r = b^e mod m for an odd modulus, e not 0: Montgomery products and a
// sliding window over the exponent's bits, highest first.
void KBigPowModMontgomery(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &e, const KBigNum &m) {
  const uint32_t nm = KBigSignificant(m), nb = KBigSignificant(b), ne = KBigSignificant(e);
  const uint32_t n = (nm + 1) / 2;
  const uint32_t baseWords = (nb + 1) / 2;
  const uint32_t *el = KBigLimbs(e);
  const uint32_t bits = 32 * (ne - 1) + static_cast<uint32_t>(std::bit_width(el[ne - 1]));
  const uint32_t width = KBigWindowWidth(bits);
  const uint32_t entries = 1u << (width - 1);
  // The conversion's divisor and dividend need n and n + baseWords + 2
  // words; the same space later holds the products of 2n words.
  const uint32_t convert = 2 * n + baseWords + 2;
  const uint32_t total = n * (entries + 2) + convert;
  KBigGrow(h->words, total, KBIG_LIMB_STEP_CAP);
  uint64_t *mw = h->words.data;
  uint64_t *table = mw + n;
  uint64_t *acc = table + static_cast<size_t>(entries) * n;
  uint64_t *t = acc + n;

  KBigLimbsToWords(mw, n, KBigLimbs(m), nm);
  const uint64_t inverse = KBigMontInverse(mw[0]);

  // table[0] = b R mod m: the long division of b * 2^(64n) by m, both
  // shifted so that m's top word has its high bit set.
  if (n == 1) {
    KBigWide x = 0;
    const uint32_t *bl = KBigLimbs(b);
    for (uint32_t i = nb; i-- > 0;) x = ((x << 32) | bl[i]) % mw[0];
    table[0] = static_cast<uint64_t>((x << 64) % mw[0]);
  } else {
    const uint32_t shift = static_cast<uint32_t>(std::countl_zero(mw[n - 1]));
    uint64_t *d = t;
    uint64_t *u = t + n;
    for (uint32_t i = n; i-- > 0;) d[i] = mw[i] << shift | (shift && i ? mw[i - 1] >> (64 - shift) : 0);
    const uint32_t length = n + baseWords + 1;
    memset(u, 0, static_cast<size_t>(n) * sizeof *u);
    KBigLimbsToWords(u + n, baseWords, KBigLimbs(b), nb);
    u[length - 1] = 0;
    if (shift)
      for (uint32_t i = length; i-- > n;) u[i] = u[i] << shift | u[i - 1] >> (64 - shift);
    KBigWordsMod(u, length, d, n);
    for (uint32_t i = 0; i < n; ++i)
      table[i] = u[i] >> shift | (shift && i + 1 < n ? u[i + 1] << (64 - shift) : 0);
  }

  // The odd powers b, b^3, ..., b^(2 entries - 1), in Montgomery form.
  if (entries > 1) {
    KBigWordsSquare(t, table, n);
    KBigMontReduce(acc, t, mw, inverse, n);  // b^2
    for (uint32_t i = 1; i < entries; ++i) {
      KBigWordsMul(t, table + static_cast<size_t>(i - 1) * n, acc, n);
      KBigMontReduce(table + static_cast<size_t>(i) * n, t, mw, inverse, n);
    }
  }

  auto bit = [el](uint32_t i) { return (el[i / 32] >> (i % 32)) & 1; };
  auto square = [&] {
    KBigWordsSquare(t, acc, n);
    KBigMontReduce(acc, t, mw, inverse, n);
  };
  bool started = false;
  for (uint32_t i = bits; i-- > 0;) {
    if (!bit(i)) {
      square();
      continue;
    }
    // The window runs from bit i down to the lowest set bit within reach.
    uint32_t low = i + 1 >= width ? i + 1 - width : 0;
    while (!bit(low)) ++low;
    uint32_t value = 0;
    for (uint32_t j = i + 1; j-- > low;) value = value << 1 | bit(j);
    const uint64_t *power = table + static_cast<size_t>(value >> 1) * n;
    if (!started) {
      memcpy(acc, power, static_cast<size_t>(n) * sizeof *acc);
      started = true;
    } else {
      for (uint32_t j = low; j <= i; ++j) square();
      KBigWordsMul(t, acc, power, n);
      KBigMontReduce(acc, t, mw, inverse, n);
    }
    i = low;
  }

  // Out of Montgomery form: acc / R mod m.
  memcpy(t, acc, static_cast<size_t>(n) * sizeof *t);
  memset(t + n, 0, static_cast<size_t>(n) * sizeof *t);
  KBigMontReduce(acc, t, mw, inverse, n);
  uint32_t *rl = KBigResize(r, 2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    rl[2 * i] = static_cast<uint32_t>(acc[i]);
    rl[2 * i + 1] = static_cast<uint32_t>(acc[i] >> 32);
  }
  KBigStrip(r);
}

// r = b^e mod m: Montgomery's method for an odd modulus (every RSA and prime
// test modulus), division after every product for an even one.
void KBigPowModNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &e, const KBigNum &m) {
  if (!KBigSignificant(e)) {
    KBigSetSmall(r, 1);
    return;
  }
  if (KBigIsZeroNum(m) || !(KBigLimbs(m)[0] & 1)) {
    KBigPowModPlain(h, r, b, e, m);
    return;
  }
  KBigPowModMontgomery(h, r, b, e, m);
}

// r = gcd(b, c) by Euclid's remainders, starting from the larger operand.
void KBigGcdNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &c) {
  KBigScratch s(h);
  KBigNum *x = &s.Take(), *y = &s.Take(), *t = &s.Take();
  bool bLarger = KBigCompareNum(b, c) >= 0;
  KBigAssign(*x, bLarger ? b : c);
  KBigAssign(*y, bLarger ? c : b);
  while (!KBigIsZeroNum(*y)) {
    KBigModNum(h, *t, *x, *y);
    KBigNum *old = x;
    x = y;
    y = t;
    t = old;
  }
  KBigAssign(r, *x);
}

// r += x.
void KBigAddInto(KBigNum &r, const KBigNum &x) {
  uint32_t nr = KBigSignificant(r), nx = KBigSignificant(x);
  uint32_t len = nr > nx ? nr : nx;
  uint32_t *rl = KBigResize(r, len + 1);
  const uint32_t *xl = KBigLimbs(x);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < len; ++i) {
    carry += static_cast<uint64_t>(i < nr ? rl[i] : 0) + (i < nx ? xl[i] : 0);
    rl[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  rl[len] = static_cast<uint32_t>(carry);
  KBigStrip(r);
}

// r = b^-1 mod m by the extended Euclidean algorithm. Only the coefficient of
// b is kept, as a magnitude whose sign alternates from step to step; 0 when
// b and m are not coprime or m is 0.
void KBigInvModNum(KBIGHANDLE *h, KBigNum &r, const KBigNum &b, const KBigNum &m) {
  if (KBigIsZeroNum(m)) {
    KBigSetSmall(r, 0);
    return;
  }
  KBigScratch s(h);
  KBigNum *r0 = &s.Take(), *r1 = &s.Take(), *s0 = &s.Take(), *s1 = &s.Take();
  KBigNum *quot = &s.Take(), *rest = &s.Take(), *next = &s.Take();
  KBigAssign(*r0, m);
  KBigModNum(h, *r1, b, m);
  KBigSetSmall(*s0, 0);
  KBigSetSmall(*s1, 1);
  bool negative0 = false, negative1 = false;
  while (!KBigIsZeroNum(*r1)) {
    KBigDivModNum(h, quot, rest, *r0, *r1);
    // next = s0 + quot * s1 in magnitude: the signs of s0 and s1 differ.
    KBigMulNum(h, *next, *quot, *s1);
    KBigAddInto(*next, *s0);
    KBigNum *t = r0;
    r0 = r1;
    r1 = rest;
    rest = t;
    t = s0;
    s0 = s1;
    s1 = next;
    next = t;
    negative0 = negative1;
    negative1 = !negative1;
  }
  if (!KBigIsOneNum(*r0)) {
    KBigSetSmall(r, 0);
    return;
  }
  KBigModNum(h, *quot, *s0, m);
  if (negative0 && !KBigIsZeroNum(*quot)) {
    uint32_t nm = KBigSignificant(m);
    uint32_t *rl = KBigResize(r, nm);
    KBigSubLimbs(rl, KBigLimbs(m), nm, KBigLimbs(*quot), KBigSignificant(*quot));
    KBigStrip(r);
  } else {
    KBigAssign(r, *quot);
  }
}

// Miller-Rabin with the fixed bases below a, then Fermat with base 2.
bool KBigIsProbablePrimeNum(KBIGHANDLE *h, const KBigNum &a) {
  uint32_t n = KBigSignificant(a);
  const uint32_t *al = KBigLimbs(a);
  if (!n || !(al[0] & 1)) return false;
  if (n == 1 && al[0] == 1) return false;
  for (uint16_t p : KBIG_SMALL_PRIMES)
    if (KBigDivLimb(nullptr, al, n, p) == 0 && !(n == 1 && al[0] == p)) return false;

  KBigScratch s(h);
  KBigNum &minus1 = s.Take(), &d = s.Take(), &x = s.Take(), &base = s.Take();
  KBigSubLimbs(KBigResize(minus1, n), al, n, nullptr, 0);
  KBigLimbs(minus1)[0] -= 1;  // a is odd, so no borrow
  KBigStrip(minus1);
  // a - 1 = d * 2^k with d odd.
  uint32_t k = 0;
  const uint32_t *ml = KBigLimbs(minus1);
  while (!ml[k / 32]) k += 32;
  k += static_cast<uint32_t>(std::countr_zero(ml[k / 32]));
  uint32_t nm = KBigSignificant(minus1);
  uint32_t *dl = KBigResize(d, nm - k / 32);
  KBigShiftRightLimbs(dl, ml + k / 32, nm - k / 32, k % 32);
  KBigStrip(d);

  for (uint32_t b : KBIG_MR_BASES) {
    if (n == 1 && b >= al[0]) break;
    KBigSetSmall(base, b);
    KBigPowModNum(h, x, base, d, a);
    if (KBigIsOneNum(x) || KBigCompareNum(x, minus1) == 0) continue;
    bool passed = false;
    for (uint32_t i = 1; i < k && !passed; ++i) {
      KBigMulModNum(h, x, x, x, a);
      if (KBigCompareNum(x, minus1) == 0) passed = true;
      else if (KBigIsOneNum(x)) return false;
    }
    if (!passed) return false;
  }
  KBigSetSmall(base, 2);
  KBigPowModNum(h, x, base, a, a);
  return KBigSignificant(x) == 1 && KBigLimbs(x)[0] == 2;
}

// --- text and byte forms ------------------------------------------------------------

uint32_t KBigByteLength(const KBigNum &n) {
  uint32_t limbs = KBigSignificant(n);
  if (!limbs) return 0;
  uint32_t top = KBigLimbs(n)[limbs - 1];
  return (limbs - 1) * 4 + (4 - static_cast<uint32_t>(std::countl_zero(top)) / 8);
}

void KBigWriteBytes(const KBigNum &n, uint8_t *out, uint32_t count) {
  const uint32_t *l = KBigLimbs(n);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(l[i / 4] >> (8 * (i % 4)));
}

void KBigReadBytes(KBigNum &n, const uint8_t *bytes, uint32_t size) {
  uint32_t limbs = size / 4 + (size % 4 != 0);
  uint32_t *r = KBigResize(n, limbs);
  if (limbs) r[limbs - 1] = 0;
  for (uint32_t i = 0; i < size; ++i) {
    if (i % 4 == 0) r[i / 4] = 0;
    r[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  }
  KBigStrip(n);
}

// Appends the minimal little-endian bytes to a byte array.
template <class A>
void KBigAppendBytes(A &array, const KBigNum &n) {
  uint32_t bytes = KBigByteLength(n);
  KBigGrow(array, array.count + bytes, KBIG_BYTE_STEP_CAP);
  KBigWriteBytes(n, reinterpret_cast<uint8_t *>(array.data) + array.count, bytes);
  array.count += bytes;
}

// Appends the decimal text and a NUL (not counted) to a byte or character array.
template <class A>
void KBigAppendDecimal(KBIGHANDLE *h, A &array, const KBigNum &n) {
  KBigScratch s(h);
  KBigNum &rest = s.Take();
  KBigNum &chunks = s.Take();
  KBigAssign(rest, n);
  uint32_t count = 0;
  // Nine digits per division; the chunks come out least significant first.
  while (uint32_t len = KBigSignificant(rest)) {
    uint32_t chunk = KBigDivLimb(KBigLimbs(rest), KBigLimbs(rest), len, KBIG_DECIMAL_CHUNK);
    KBigResize(chunks, count + 1)[count] = chunk;
    ++count;
    KBigStrip(rest);
  }
  if (!count) {
    KBigGrow(array, array.count + 2, KBIG_BYTE_STEP_CAP);
    array.data[array.count] = '0';
    array.data[array.count + 1] = 0;
    array.count += 1;
    return;
  }
  const uint32_t *cl = KBigLimbs(chunks);
  char top[10];
  uint32_t nt = 0;
  for (uint32_t v = cl[count - 1]; v; v /= 10) top[nt++] = static_cast<char>('0' + v % 10);
  uint32_t digits = nt + 9 * (count - 1);
  KBigGrow(array, array.count + digits + 1, KBIG_BYTE_STEP_CAP);
  char *out = reinterpret_cast<char *>(array.data) + array.count;
  while (nt) *out++ = top[--nt];
  for (uint32_t i = count - 1; i-- > 0;) {
    uint32_t chunk = cl[i];
    for (int k = 8; k >= 0; --k) {
      out[k] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
    out += 9;
  }
  *out = 0;
  array.count += digits;
}

}  // namespace

// --- public interface ------------------------------------------------------------------

void KBigFreeBytes(KBIGBYTES *array) {
  if (array) KBigFreeArray(*array);
}
void KBigFreeChars(KBIGCHARS *array) {
  if (array) KBigFreeArray(*array);
}

void KBigNew(KBig *handle) {
  *handle = static_cast<KBig>(KMemAlloc(sizeof(KBIGHANDLE), "KBig", KERR_LINE_OBJECT, KMEM_ZERO));
}

void KBigDel(KBig handle) {
  if (!handle) return;
  KBigFreeArray(handle->num.limbs);
  for (KBigNum &n : handle->scratch) KBigFreeArray(n.limbs);
  KBigFreeArray(handle->output);
  KBigFreeArray(handle->words);
  KMemFree(handle, "KBig", KERR_LINE_OBJECT, 0);
}

void KBigCopy(KBig a, KBig b) {
  if (a == b) return;
  KBigGrow(a->num.limbs, b->num.limbs.count, KBIG_LIMB_STEP_CAP);
  if (b->num.limbs.count) memcpy(a->num.limbs.data, b->num.limbs.data, b->num.limbs.count * sizeof(uint32_t));
  a->num.limbs.count = b->num.limbs.count;
  a->num.limbs.step = b->num.limbs.step;
  a->num.start = b->num.start;
}

void KBigSetZero(KBig a) { KBigSetSmall(a->num, 0); }
void KBigSetOne(KBig a) { KBigSetSmall(a->num, 1); }
void KBigSetUnsigned(KBig a, uint32_t value) { KBigSetSmall(a->num, value); }

void KBigSetPowerOfTwo(KBig a, uint32_t n) {
  uint32_t *r = KBigResize(a->num, n / 32 + 1);
  memset(r, 0, (n / 32) * sizeof *r);
  r[n / 32] = 1u << (n % 32);
}

void KBigFromBinary(KBig a, const void *bytes, uint32_t size) {
  KBigReadBytes(a->num, static_cast<const uint8_t *>(bytes), size);
}

void KBigFromDecimal(KBig a, const char *text) {
  KBigNum &n = a->num;
  n.limbs.count = n.start;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
    int digit = static_cast<int>(*c) - '0';
    uint32_t len = KBigSignificant(n);
    uint32_t *l = KBigResize(n, len + 1);
    uint64_t carry = digit > 0 ? static_cast<uint64_t>(digit) : 0;
    for (uint32_t i = 0; i < len; ++i) {
      carry += static_cast<uint64_t>(l[i]) * 10;
      l[i] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    l[len] = static_cast<uint32_t>(carry);
    if (digit < 0) {
      uint32_t minus = static_cast<uint32_t>(-digit);
      if (KBigCompareLimbs(l, len + 1, &minus, 1) < 0)
        n.limbs.count = n.start;
      else
        KBigSubLimbs(l, l, len + 1, &minus, 1);
    }
    KBigStrip(n);
  }
}

void KBigToBinary(KBig a, void *buffer, uint32_t size, uint32_t *bytesWritten) {
  uint32_t bytes = KBigByteLength(a->num);
  if (bytes > size) bytes = size;
  KBigWriteBytes(a->num, static_cast<uint8_t *>(buffer), bytes);
  if (bytesWritten) *bytesWritten = bytes;
}

void KBigGetBinary(KBig a, const uint8_t **bytes, uint32_t *size) {
  a->output.count = 0;
  KBigGrow(a->output, 1, KBIG_BYTE_STEP_CAP);  // a valid address even for no bytes
  KBigAppendBytes(a->output, a->num);
  *bytes = a->output.data;
  *size = a->output.count;
}

void KBigToBinaryArray(KBig a, KBIGBYTES *array, int append) {
  if (!append) array->count = 0;
  KBigAppendBytes(*array, a->num);
}

uint32_t KBigToDecimal(KBig a, char *buffer, uint32_t size) {
  // A text of its own, so that the output array a "get" filled stays valid.
  KBIGCHARS text = {};
  KBigAppendDecimal(a, text, a->num);
  uint32_t copied = size ? KStrCopy(buffer, text.data, size) : 0;
  KBigFreeArray(text);
  return copied;
}

void KBigGetDecimal(KBig a, const char **text) {
  a->output.count = 0;
  KBigAppendDecimal(a, a->output, a->num);
  *text = reinterpret_cast<const char *>(a->output.data);
}

void KBigToDecimalArray(KBig a, KBIGCHARS *array, int append) {
  if (!append) array->count = 0;
  KBigAppendDecimal(a, *array, a->num);
}

void KBigToUnsigned(KBig a, uint32_t *value) { *value = KBigStored(a->num) ? KBigLimbs(a->num)[0] : 0; }

void KBigToSerial(KBig a, KBIGBYTES *array, int append) {
  if (!append) array->count = 0;
  uint32_t length = KBigByteLength(a->num);
  uint8_t digits[5];
  uint32_t nd = 0;
  for (uint32_t v = length; v; v /= 255) digits[nd++] = static_cast<uint8_t>(v % 255);
  KBigGrow(*array, array->count + nd + 1, KBIG_BYTE_STEP_CAP);
  while (nd) array->data[array->count++] = digits[--nd];
  array->data[array->count++] = 0xFF;
  KBigAppendBytes(*array, a->num);
}

uint32_t KBigFromSerial(KBig a, const void *bytes, uint32_t size) {
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  uint64_t length = 0;
  uint32_t pos = 0;
  while (pos < size && in[pos] != 0xFF) {
    length = length * 255 + in[pos++];
    if (length > size) length = size;  // cut early: no length can exceed the input
  }
  if (pos == size) {
    KBigSetSmall(a->num, 0);
    return 0;
  }
  ++pos;
  uint32_t take = length < size - pos ? static_cast<uint32_t>(length) : size - pos;
  KBigReadBytes(a->num, in + pos, take);
  return pos + take;
}

void KBigAdd(KBig a, KBig b, KBig c) {
  uint32_t nb = KBigStored(b->num), nc = KBigStored(c->num);
  uint32_t n = nb > nc ? nb : nc;
  uint32_t *r = KBigResize(a->num, n + 1);
  const uint32_t *bl = KBigLimbs(b->num), *cl = KBigLimbs(c->num);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    carry += static_cast<uint64_t>(i < nb ? bl[i] : 0) + (i < nc ? cl[i] : 0);
    r[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  if (carry)
    r[n] = 1;
  else
    a->num.limbs.count = a->num.start + n;
}

void KBigSub(KBig a, KBig b, KBig c) {
  if (KBigCompareNum(b->num, c->num) < 0) {
    KBigSetSmall(a->num, 0);
    return;
  }
  uint32_t nb = KBigStored(b->num), nc = KBigSignificant(c->num);
  uint32_t *r = KBigResize(a->num, nb);
  KBigSubLimbs(r, KBigLimbs(b->num), nb, KBigLimbs(c->num), nc);
}

void KBigInc(KBig a, KBig b) {
  uint32_t n = KBigStored(b->num);
  uint32_t *r = KBigResize(a->num, n + 1);
  const uint32_t *bl = KBigLimbs(b->num);
  uint64_t carry = 1;
  for (uint32_t i = 0; i < n; ++i) {
    carry += bl[i];
    r[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  if (carry)
    r[n] = 1;
  else
    a->num.limbs.count = a->num.start + n;
}

void KBigDec(KBig a, KBig b) {
  if (KBigIsZeroNum(b->num)) {
    KBigSetSmall(a->num, 0);
    return;
  }
  uint32_t n = KBigStored(b->num);
  uint32_t one = 1;
  uint32_t *r = KBigResize(a->num, n);
  KBigSubLimbs(r, KBigLimbs(b->num), n, &one, 1);
}

void KBigMul(KBig a, KBig b, KBig c) { KBigMulNum(a, a->num, b->num, c->num); }
void KBigSquare(KBig a, KBig b) { KBigSquareNum(a, a->num, b->num); }
void KBigDiv(KBig q, KBig a, KBig b) { KBigDivModNum(q, &q->num, nullptr, a->num, b->num); }
void KBigMod(KBig r, KBig a, KBig b) { KBigDivModNum(r, nullptr, &r->num, a->num, b->num); }
void KBigMulMod(KBig a, KBig b, KBig c, KBig m) { KBigMulModNum(a, a->num, b->num, c->num, m->num); }

void KBigPow(KBig a, KBig b, uint32_t n) {
  if (!n) {
    KBigSetSmall(a->num, 1);
    return;
  }
  KBigScratch s(a);
  KBigNum &acc = s.Take();
  KBigAssign(acc, b->num);
  for (uint32_t bit = 31 - static_cast<uint32_t>(std::countl_zero(n)); bit-- > 0;) {
    KBigSquareNum(a, acc, acc);
    if (n >> bit & 1) KBigMulNum(a, acc, acc, b->num);
  }
  KBigAssign(a->num, acc);
}

void KBigPowMod(KBig a, KBig b, KBig e, KBig m) { KBigPowModNum(a, a->num, b->num, e->num, m->num); }
void KBigGcd(KBig a, KBig b, KBig c) { KBigGcdNum(a, a->num, b->num, c->num); }
void KBigInvMod(KBig a, KBig b, KBig m) { KBigInvModNum(a, a->num, b->num, m->num); }

namespace {
template <class Op>
void KBigLimbwise(KBig a, KBig b, KBig c, Op op) {
  uint32_t nb = KBigStored(b->num), nc = KBigStored(c->num);
  uint32_t n = nb > nc ? nb : nc;
  uint32_t *r = KBigResize(a->num, n);
  const uint32_t *bl = KBigLimbs(b->num), *cl = KBigLimbs(c->num);
  for (uint32_t i = 0; i < n; ++i) r[i] = op(i < nb ? bl[i] : 0u, i < nc ? cl[i] : 0u);
}
}  // namespace

void KBigAnd(KBig a, KBig b, KBig c) {
  KBigLimbwise(a, b, c, [](uint32_t x, uint32_t y) { return x & y; });
}
void KBigOr(KBig a, KBig b, KBig c) {
  KBigLimbwise(a, b, c, [](uint32_t x, uint32_t y) { return x | y; });
}
void KBigXor(KBig a, KBig b, KBig c) {
  KBigLimbwise(a, b, c, [](uint32_t x, uint32_t y) { return x ^ y; });
}

void KBigNot(KBig a, KBig b) {
  uint32_t n = KBigStored(b->num);
  uint32_t *r = KBigResize(a->num, n);
  const uint32_t *bl = KBigLimbs(b->num);
  for (uint32_t i = 0; i < n; ++i) r[i] = ~bl[i];
}

void KBigShl(KBig a, KBig b, uint32_t n) {
  uint32_t nb = KBigSignificant(b->num);
  if (!nb) {
    KBigSetSmall(a->num, 0);
    return;
  }
  uint32_t limbs = n / 32;
  KBigScratch s(a);
  KBigNum &t = s.Take();
  uint32_t *r = KBigResize(t, nb + limbs + 1);
  memset(r, 0, limbs * sizeof *r);
  r[nb + limbs] = KBigShiftLeftLimbs(r + limbs, KBigLimbs(b->num), nb, n % 32);
  KBigStrip(t);
  KBigAssign(a->num, t);
}

void KBigShr(KBig a, KBig b, uint32_t n) {
  uint32_t nb = KBigSignificant(b->num);
  uint32_t limbs = n / 32;
  if (limbs >= nb) {
    KBigSetSmall(a->num, 0);
    return;
  }
  // Reading ahead of the writes, so the shift may run in place.
  uint32_t len = nb - limbs;
  uint32_t *r = KBigResize(a->num, a == b ? nb : len);
  KBigShiftRightLimbs(r, KBigLimbs(b->num) + limbs, len, n % 32);
  a->num.limbs.count = a->num.start + len;
  KBigStrip(a->num);
}

void KBigBitLength(KBig a, uint32_t *bits) {
  uint32_t n = KBigSignificant(a->num);
  *bits = n ? 32 * n - static_cast<uint32_t>(std::countl_zero(KBigLimbs(a->num)[n - 1])) : 0;
}

int KBigCompare(KBig a, KBig b) { return KBigCompareNum(a->num, b->num); }
int KBigIsZero(KBig a) { return KBigIsZeroNum(a->num); }
int KBigIsOne(KBig a) { return KBigIsOneNum(a->num); }
int KBigIsEven(KBig a) { return KBigIsZeroNum(a->num) || !(KBigLimbs(a->num)[0] & 1); }
int KBigIsOdd(KBig a) { return !KBigIsEven(a); }
int KBigIsProbablePrime(KBig a) { return KBigIsProbablePrimeNum(a, a->num); }

void KBigRandom(KBig a, KBig bound, KBig state) {
  KBigNum &st = state->num;
  if (KBigStored(st) < 2) KBigSetSmall(st, KBIG_RANDOM_SEED);
  KBigScratch s(a);
  KBigNum &acc = s.Take();
  uint32_t limbs = KBigSignificant(bound->num);
  for (uint32_t k = 0; k < limbs; ++k) {
    // state = (state * C + ((state * C) >> 16)) cut to two limbs.
    uint32_t p[4];
    KBigMulLimbs(p, KBigLimbs(st), 2, KBIG_RANDOM_MULTIPLIER, 2);
    uint32_t shifted[2] = {(p[0] >> 16) | (p[1] << 16), (p[1] >> 16) | (p[2] << 16)};
    uint64_t next = ((static_cast<uint64_t>(p[1]) << 32) | p[0]) + ((static_cast<uint64_t>(shifted[1]) << 32) | shifted[0]);
    uint32_t *sl = KBigResize(st, 2);
    sl[0] = static_cast<uint32_t>(next);
    sl[1] = static_cast<uint32_t>(next >> 32);
    // acc = acc << 32, plus the state and the state's upper limb.
    uint64_t low = next + (next >> 32);
    uint32_t add[3] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32), low < next ? 1u : 0u};
    uint32_t len = KBigStored(acc);
    uint32_t *al = KBigResize(acc, len + 3);
    memmove(al + 1, al, len * sizeof *al);
    al[0] = 0;
    al[len + 1] = al[len + 2] = 0;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < len + 3; ++i) {
      carry += static_cast<uint64_t>(al[i]) + (i < 3 ? add[i] : 0);
      al[i] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    KBigStrip(acc);
  }
  KBigModNum(a, a->num, acc, bound->num);
}

int KBigFromSystemRandom(KBig a, uint32_t bytes) {
  // The bytes land in a scratch number's storage and are read from there as
  // a little-endian number, whatever the host's byte order.
  KBigScratch s(a);
  KBigNum &t = s.Take();
  auto *raw = reinterpret_cast<uint8_t *>(KBigResize(t, bytes / 4 + (bytes % 4 != 0)));
  if (!KPlatRandomBytes(raw, bytes)) {
    KBigSetSmall(a->num, 0);
    return 0;
  }
  KBigReadBytes(a->num, raw, bytes);
  return 1;
}

int KBigMakePrime(KBig a, uint32_t bits, KBig source, KBig e) {
  KBigNum &n = a->num;
  // An even e (0 included) shares the factor 2 with every a - 1.
  if (bits < 2 || KBigIsEven(e)) {
    KBigSetSmall(n, 0);
    return 0;
  }
  KBigScratch s(a);
  KBigNum &q = s.Take(), &limit = s.Take(), &t = s.Take();
  // q = 2^(bits-2); a = source mod q + 2^(bits-1) + q, odd; the limit 2^bits - 2.
  uint32_t *ql = KBigResize(q, (bits - 2) / 32 + 1);
  memset(ql, 0, ((bits - 2) / 32) * sizeof *ql);
  ql[(bits - 2) / 32] = 1u << ((bits - 2) % 32);
  KBigModNum(a, t, source->num, q);
  uint32_t top = bits - 1;
  uint32_t need = top / 32 + 1;
  uint32_t nt = KBigSignificant(t);
  uint32_t *nl = KBigResize(n, need > nt ? need : nt);
  memset(nl, 0, KBigStored(n) * sizeof *nl);
  if (nt) memcpy(nl, KBigLimbs(t), nt * sizeof *nl);
  nl[top / 32] |= 1u << (top % 32);
  nl[(bits - 2) / 32] |= 1u << ((bits - 2) % 32);
  nl[0] |= 1;
  uint32_t *ll = KBigResize(limit, bits / 32 + 1);
  memset(ll, 0, KBigStored(limit) * sizeof *ll);
  ll[bits / 32] = 1u << (bits % 32);
  uint32_t two = 2;
  KBigSubLimbs(ll, ll, bits / 32 + 1, &two, 1);
  KBigStrip(limit);

  // The search walks the 2^(bits-3) odd numbers of the range cyclically.
  uint64_t tries = bits < 3 ? 2 : bits - 3 < 63 ? (1ull << (bits - 3)) + 1 : ~0ull;
  bool eIsOne = KBigIsOneNum(e->num);
  for (; tries; --tries) {
    if (KBigIsProbablePrimeNum(a, n)) {
      if (eIsOne) return 1;
      uint32_t len = KBigSignificant(n);
      uint32_t *tl = KBigResize(t, len);
      memcpy(tl, KBigLimbs(n), len * sizeof *tl);
      tl[0] &= ~1u;  // a is odd: a - 1 clears the low bit
      KBigGcdNum(a, t, t, e->num);
      if (KBigIsOneNum(t)) return 1;
    }
    uint32_t len = KBigSignificant(n);
    uint32_t *l = KBigResize(n, len + 1);
    l[len] = 0;
    uint64_t carry = 2;
    for (uint32_t i = 0; i <= len && carry; ++i) {
      carry += l[i];
      l[i] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    KBigStrip(n);
    if (KBigCompareNum(n, limit) > 0)
      KBigSubLimbs(KBigLimbs(n), KBigLimbs(n), KBigStored(n), KBigLimbs(q), KBigSignificant(q));
  }
  KBigSetSmall(n, 0);
  return 0;
}
