// Helpers shared by the big-number tests: owning handles, conversion to and
// from GMP, and random operands of awkward shapes.
#pragma once

#include "KBig.h"

#include <gmp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A KBig handle that frees itself.
class Big {
 public:
  Big() { KBigNew(&h_); }
  explicit Big(uint32_t v) : Big() { KBigSetUnsigned(h_, v); }
  explicit Big(const char *decimal) : Big() { KBigFromDecimal(h_, decimal); }
  ~Big() { KBigDel(h_); }
  Big(const Big &) = delete;
  Big &operator=(const Big &) = delete;
  operator KBig() const { return h_; }
  std::string Decimal() const {
    const char *text = nullptr;
    KBigGetDecimal(h_, &text);
    return text;
  }

 private:
  KBig h_ = nullptr;
};

// An mpz_t that frees itself.
class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  ~Mpz() { mpz_clear(v_); }
  Mpz(const Mpz &) = delete;
  Mpz &operator=(const Mpz &) = delete;
  operator mpz_ptr() { return v_; }
  operator mpz_srcptr() const { return v_; }
  std::string Decimal() const {
    std::vector<char> text(mpz_sizeinbase(v_, 10) + 2);
    mpz_get_str(text.data(), 10, v_);
    return text.data();
  }

 private:
  mpz_t v_;
};

inline void ToMpz(mpz_ptr out, KBig a) {
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
  KBigGetBinary(a, &bytes, &size);
  mpz_import(out, size, -1, 1, 0, 0, bytes);
}

inline void FromMpz(KBig a, mpz_srcptr v) {
  std::vector<uint8_t> bytes(mpz_sizeinbase(v, 256) + 1);
  size_t count = 0;
  mpz_export(bytes.data(), &count, -1, 1, 0, 0, v);
  KBigFromBinary(a, bytes.data(), static_cast<uint32_t>(count));
}

// Random numbers of 1 to maxBits bits whose limbs are often all ones, all
// zeros or a lone top bit: the values where carries, borrows and the
// division's corrections go wrong.
class Operands {
 public:
  explicit Operands(uint64_t seed) : rng_(seed) {}
  uint32_t Bits(uint32_t maxBits) { return std::uniform_int_distribution<uint32_t>(1, maxBits)(rng_); }
  uint32_t Limb() {
    switch (rng_() % 8) {
      case 0: return 0;
      case 1: return 0xFFFFFFFFu;
      case 2: return 0x80000000u;
      case 3: return 1;
      default: return static_cast<uint32_t>(rng_());
    }
  }
  // A number of exactly `bits` bits.
  void Make(mpz_ptr out, uint32_t bits) {
    uint32_t limbs = (bits + 31) / 32;
    std::vector<uint32_t> l(limbs);
    bool dense = rng_() % 2;
    for (auto &x : l) x = dense ? static_cast<uint32_t>(rng_()) : Limb();
    uint32_t topBits = bits - 32 * (limbs - 1);
    l[limbs - 1] &= topBits == 32 ? 0xFFFFFFFFu : (1u << topBits) - 1;
    l[limbs - 1] |= 1u << (topBits - 1);
    mpz_import(out, limbs, -1, 4, 0, 0, l.data());
  }
  void Random(mpz_ptr out, uint32_t maxBits) { Make(out, Bits(maxBits)); }
  std::mt19937_64 &Rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Gives a the same value held in `extra` (at least 1) more limbs, all zero.
inline void AddHighZeroLimbs(KBig a, uint32_t extra) {
  uint32_t bits = 0;
  KBigBitLength(a, &bits);
  Big power;
  KBigSetPowerOfTwo(power, ((bits + 31) / 32 + extra - 1) * 32);
  KBigAdd(a, a, power);
  KBigSub(a, a, power);
}
