// Big-number arithmetic against GMP on random operands of up to 4096 bits,
// with awkward limb patterns, one- to three-limb divisors and high zero limbs;
// aliasing of destination and sources; the defined results of degenerate
// inputs; the prime test, prime making and the generator.
#include "big_test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The tests against GMP hold an operand twice, as a KBig handle and as a GMP integer, run the same
// operation on both sides, and hand the two results to this macro. It converts the KBig result
// with ToMpz and compares values, so zero limbs at the top make no difference. A mismatch is
// recorded without ending the test, which is why the long loops look at HasFailure themselves. The
// argument `what` is pasted without parentheses, so a chain such as "pow " << n works. Degenerate
// inputs, primes and random numbers are also held against fixed tables and bounds.
#define EXPECT_BIG_EQ(big, mpz, what)                                          \
  do {                                                                         \
    Mpz got_;                                                                  \
    ToMpz(got_, big);                                                          \
    mpz_srcptr want_ = (mpz);                                                 \
    EXPECT_EQ(mpz_cmp(got_, want_), 0) << what << ": got " << got_.Decimal() \
                                       << " expected " << Mpz_Decimal(want_); \
  } while (0)

// Takes the bare pointer because the macro has no Mpz object for the expected value. GMP wants
// room for the digits plus two characters, a sign and the terminator.
std::string Mpz_Decimal(mpz_srcptr v) {
  std::vector<char> text(mpz_sizeinbase(v, 10) + 2);
  mpz_get_str(text.data(), 10, v);
  return text.data();
}

// Multiplication, squaring, division and remainder of b by c against GMP.
void ExpectProductsAndQuotients(Big &b, Big &c, Mpz &mb, Mpz &mc) {
  // b and mb must hold the same value, as must c and mc, though b and c may carry extra zero
  // limbs. c must not be zero, since GMP's division does not accept a zero divisor.
  Mpz expect, expect2;
  Big r, r2;
  KBigMul(r, b, c);
  mpz_mul(expect, mb, mc);
  EXPECT_BIG_EQ(r, expect, "mul");
  KBigSquare(r, b);
  mpz_mul(expect, mb, mb);
  EXPECT_BIG_EQ(r, expect, "square");
  // Quotient and remainder come from two separate KBig calls but are checked against one GMP
  // division, so they must belong together. For these non-negative numbers truncation is the same
  // as rounding down.
  KBigDiv(r, b, c);
  KBigMod(r2, b, c);
  mpz_tdiv_qr(expect, expect2, mb, mc);
  EXPECT_BIG_EQ(r, expect, "div");
  EXPECT_BIG_EQ(r2, expect2, "mod");
}

// Divisor sizes where the division takes its different roads: one limb,
// two and three limbs, anything.
uint32_t DivisorBits(Operands &ops) {
  // A quarter of the draws give 1 to 32 bits and a quarter 33 to 96 bits, which is two or three
  // limbs. Values 2 and 3 both reach the default, so half are of any length up to 4096 bits.
  switch (ops.Rng()() % 4) {
    case 0: return ops.Bits(32);
    case 1: return 32 + ops.Bits(64);
    default: return ops.Bits(4096);
  }
}

TEST(BigArithmetic, AgreesWithGmpOnRandomOperands) {
  // The seed is fixed, so an iteration number from a failure message leads back to the same
  // operands.
  Operands ops(20261218);
  Mpz mb, mc, expect;
  Big b, c, r;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    ops.Random(mb, 4096);
    // Make sets the top bit, so the divisor has exactly the length drawn and is never zero.
    ops.Make(mc, DivisorBits(ops));
    FromMpz(b, mb);
    FromMpz(c, mc);
    // The padding changes the limb count but not the value, so mb and mc stay the right
    // expectations. Multiples of 3 give 1 to 4 extra limbs: iterations 0, 3, 6 and 9 add 1, 4, 3
    // and 2. Both operands are padded at multiples of 15.
    if (iteration % 3 == 0) AddHighZeroLimbs(b, 1 + iteration % 4);
    if (iteration % 5 == 0) AddHighZeroLimbs(c, 2);
    SCOPED_TRACE(testing::Message() << "iteration " << iteration << " b=" << mpz_sizeinbase(mb, 2)
                                    << " bits, c=" << mpz_sizeinbase(mc, 2) << " bits");

    KBigAdd(r, b, c);
    mpz_add(expect, mb, mc);
    EXPECT_BIG_EQ(r, expect, "add");
    // KBigSub gives 0 where the true difference is negative, while GMP gives the negative number.
    // Subtracting the smaller from the larger keeps the two comparable.
    bool bLarger = mpz_cmp(mb, mc) >= 0;
    KBigSub(r, bLarger ? b : c, bLarger ? c : b);
    mpz_sub(expect, bLarger ? mb : mc, bLarger ? mc : mb);
    EXPECT_BIG_EQ(r, expect, "sub");
    // mpz_cmp promises only the sign of its result, so it is folded to the exact 1, 0 or -1
    // expected from KBigCompare.
    EXPECT_EQ(KBigCompare(b, c), mpz_cmp(mb, mc) > 0 ? 1 : mpz_cmp(mb, mc) < 0 ? -1 : 0);

    ExpectProductsAndQuotients(b, c, mb, mc);
    // A product divided by one factor gives the other back exactly.
    KBigMul(r, b, c);
    // The dividend is also the destination here, and with factors of up to 4096 bits it can reach
    // 8192 bits.
    KBigDiv(r, r, c);
    EXPECT_BIG_EQ(r, mb, "product / factor");

    KBigAnd(r, b, c);
    mpz_and(expect, mb, mc);
    EXPECT_BIG_EQ(r, expect, "and");
    KBigOr(r, b, c);
    mpz_ior(expect, mb, mc);
    EXPECT_BIG_EQ(r, expect, "or");
    KBigXor(r, b, c);
    mpz_xor(expect, mb, mc);
    EXPECT_BIG_EQ(r, expect, "xor");

    // Shifts run from 0 to 299, so they include no shift, whole limbs such as 64, and mixtures:
    // 299 is nine limbs and 11 bits. A right shift may push out a short b entirely and leave 0.
    uint32_t shift = static_cast<uint32_t>(ops.Rng()() % 300);
    KBigShl(r, b, shift);
    mpz_mul_2exp(expect, mb, shift);
    EXPECT_BIG_EQ(r, expect, "shl");
    KBigShr(r, b, shift);
    mpz_tdiv_q_2exp(expect, mb, shift);
    EXPECT_BIG_EQ(r, expect, "shr");

    // The two lengths agree only because mb is at least 1. For zero, KBigBitLength gives 0 but
    // mpz_sizeinbase gives 1.
    uint32_t bits = 0;
    KBigBitLength(b, &bits);
    EXPECT_EQ(bits, mpz_sizeinbase(mb, 2));
    KBigInc(r, b);
    mpz_add_ui(expect, mb, 1);
    EXPECT_BIG_EQ(r, expect, "inc");
    // b is at least 1, so the result cannot fall below zero, where KBigDec would stay at 0 and GMP
    // would go to -1.
    KBigDec(r, b);
    mpz_sub_ui(expect, mb, 1);
    EXPECT_BIG_EQ(r, expect, "dec");

    if (iteration % 10 == 0) {
      KBigGcd(r, b, c);
      mpz_gcd(expect, mb, mc);
      EXPECT_BIG_EQ(r, expect, "gcd");
    }
    // Stops at the first failing iteration, so one defect does not fill the log with thousands of
    // reports.
    if (HasFailure()) break;
  }
}

// The products and the division's subtraction run over pairs of limbs with
// an odd limb finished alone: every pairing of short even and odd lengths,
// with all-ones limbs (the longest carries, the divisor top limb 0xFFFFFFFF)
// and with random ones.
TEST(BigArithmetic, ShortLengthsOfEitherParityAgreeWithGmp) {
  std::mt19937_64 rng(7);
  Mpz mb, mc;
  Big b, c;
  // Two patterns over 11 by 11 lengths make 242 pairs, including divisors longer than the
  // dividend, where the quotient is 0 and the remainder is b.
  for (int pattern = 0; pattern < 2; ++pattern)
    for (uint32_t nb = 1; nb <= 11; ++nb)
      for (uint32_t nc = 1; nc <= 11; ++nc) {
        // With all limbs at their maximum the value is 2^(32 * nb) - 1. For two limbs by one,
        // (2^64 - 1) / (2^32 - 1) is 2^32 + 1 with remainder 0.
        std::vector<uint32_t> lb(nb, 0xFFFFFFFFu), lc(nc, 0xFFFFFFFFu);
        if (pattern) {
          // The shift binds tighter than the |, so this sets the top bit of every limb. The
          // highest limb is then never zero and the number keeps exactly nb limbs.
          for (auto &x : lb) x = static_cast<uint32_t>(rng()) | 1u << 31;
          for (auto &x : lc) x = static_cast<uint32_t>(rng()) | 1u << 31;
        }
        // Order -1 puts the least significant limb first; size 4 with endian 0 reads each limb in
        // the machine's own byte order.
        mpz_import(mb, nb, -1, 4, 0, 0, lb.data());
        mpz_import(mc, nc, -1, 4, 0, 0, lc.data());
        FromMpz(b, mb);
        FromMpz(c, mc);
        SCOPED_TRACE(testing::Message() << "pattern " << pattern << ", " << nb << " x " << nc << " limbs");
        ExpectProductsAndQuotients(b, c, mb, mc);
        // A return is needed to leave all three loops; a break would only leave the innermost.
        if (HasFailure()) return;
      }
}

TEST(BigArithmetic, NotComplementsTheLimbsHeld) {
  Operands ops(7);
  Mpz mb, expect;
  Big b, r;
  for (int i = 0; i < 200; ++i) {
    ops.Random(mb, 1024);
    FromMpz(b, mb);
    // Cycles through 0, 1 and 2 extra limbs. Zero must skip the helper, which requires at least 1.
    uint32_t extra = static_cast<uint32_t>(i % 3);
    if (extra) AddHighZeroLimbs(b, extra);
    KBigNot(r, b);
    // The complement depends on how many limbs are held, not just on the value. For 5 with one
    // extra limb there are two limbs, and the result is 2^64 - 1 - 5 = 18446744073709551610.
    size_t limbs = (mpz_sizeinbase(mb, 2) + 31) / 32 + extra;
    // mpz_setbit leaves the other bits as they were, so the previous round's value must be cleared
    // first. Setting bit 32 * limbs and subtracting 1 then gives a mask of all ones, and the xor
    // with it flips every held bit.
    mpz_set_ui(expect, 0);
    mpz_setbit(expect, 32 * limbs);
    mpz_sub_ui(expect, expect, 1);
    mpz_xor(expect, expect, mb);
    EXPECT_BIG_EQ(r, expect, "not");
  }
}

// Odd moduli go through Montgomery products: one and two 64-bit words, an
// odd count of 32-bit limbs, bases of 0, m - 1, m and far above m, and
// exponents that are one bit, all ones, or end in long zero runs (the
// sliding window's edges). Even moduli take the plain path.
TEST(BigArithmetic, PowModAgreesWithGmpAtTheEdges) {
  // 2^64 - 59 fills one 64-bit word, 2^64 + 1 needs three 32-bit limbs, and 2^128 - 159 fills two
  // words. The last entry is the one before it less 1, which makes it even.
  const char *moduli[] = {"1", "3", "18446744073709551557", "18446744073709551617",
                          "340282366920938463463374607431768211297",
                          "6277101735386680763835789423207666416102355444464034512659",
                          "6277101735386680763835789423207666416102355444464034512658"};
  Mpz mm, mb, me, expect;
  Big b, e, m, r;
  for (const char *modulus : moduli) {
    mpz_set_str(mm, modulus, 10);
    FromMpz(m, mm);
    for (int base = 0; base < 4; ++base) {
      // For modulus 1 the base m - 1 is also 0. The last base, 7^300, has 843 bits against at most
      // 192 in a modulus, so it has to be reduced.
      if (base == 0) mpz_set_ui(mb, 0);
      if (base == 1) mpz_sub_ui(mb, mm, 1);
      if (base == 2) mpz_set(mb, mm);
      if (base == 3) mpz_ui_pow_ui(mb, 7, 300);
      FromMpz(b, mb);
      // None of the four exponents is zero. That case has its own rows in the degenerate operands
      // test, where x^0 mod 1 is expected to be 1.
      for (int exponent = 0; exponent < 4; ++exponent) {
        // Clears the bits of the previous exponent, because mpz_setbit below only adds one: the
        // first exponent must be exactly 2^200.
        mpz_set_ui(me, 0);
        if (exponent == 0) mpz_setbit(me, 200);
        if (exponent == 1) mpz_set_ui(me, 1);
        // 2^130 - 1 is 130 one bits in a row, so no window can skip a zero.
        if (exponent == 2) {
          mpz_ui_pow_ui(me, 2, 130);
          mpz_sub_ui(me, me, 1);
        }
        if (exponent == 3) mpz_set_str(me, "b00000000000000000000000000000000000001000000000000000000000000000", 16);
        FromMpz(e, me);
        KBigPowMod(r, b, e, m);
        mpz_powm(expect, mb, me, mm);
        EXPECT_BIG_EQ(r, expect, std::string(modulus) + " base " + std::to_string(base) + " exponent " +
                                     std::to_string(exponent));
      }
    }
  }
}

TEST(BigArithmetic, ModularOperationsAgreeWithGmp) {
  Operands ops(99);
  Mpz mb, mc, me, mm, expect;
  Big b, c, e, m, r;
  for (int iteration = 0; iteration < 160; ++iteration) {
    // Full-size exponents up to 768 bits; larger moduli with short exponents.
    bool large = iteration % 8 == 0;
    // Every eighth modulus has 1025 to 4096 bits, the others 1 to 768. A length of 1 bit gives the
    // modulus 1.
    uint32_t modBits = large ? 1024 + ops.Bits(3072) : ops.Bits(768);
    ops.Make(mm, modBits);
    // The base may be up to 64 bits longer than the modulus, so the operations also meet operands
    // that are not yet reduced.
    ops.Random(mb, modBits + 64);
    ops.Random(mc, modBits);
    ops.Random(me, large ? 17 : modBits);
    FromMpz(b, mb);
    FromMpz(c, mc);
    FromMpz(e, me);
    FromMpz(m, mm);
    SCOPED_TRACE(testing::Message() << "iteration " << iteration << " modulus bits " << modBits);

    KBigMulMod(r, b, c, m);
    mpz_mul(expect, mb, mc);
    mpz_mod(expect, expect, mm);
    EXPECT_BIG_EQ(r, expect, "mulmod");
    KBigPowMod(r, b, e, m);
    mpz_powm(expect, mb, me, mm);
    EXPECT_BIG_EQ(r, expect, "powmod");

    KBigInvMod(r, b, m);
    // mpz_invert returns 0 when there is no inverse. The second condition sends modulus 1 to the
    // other branch whatever GMP reports, since KBigInvMod gives 0 there. The cast is needed
    // because mpz_cmp_ui is a macro that may use its argument directly as a pointer.
    if (mpz_invert(expect, mb, mm) && mpz_cmp_ui(static_cast<mpz_srcptr>(mm), 1) > 0) {
      EXPECT_BIG_EQ(r, expect, "invmod");
    } else {
      EXPECT_TRUE(KBigIsZero(r)) << "invmod of numbers that are not coprime";
    }
    if (HasFailure()) break;
  }
}

TEST(BigArithmetic, PowAgreesWithGmp) {
  Operands ops(5);
  Mpz mb, expect;
  Big b, r;
  // Starts at exponent 0, where both sides give 1, and reaches 39, where a 200-bit base gives up
  // to 7800 bits.
  for (uint32_t n = 0; n < 40; ++n) {
    ops.Random(mb, 200);
    FromMpz(b, mb);
    KBigPow(r, b, n);
    mpz_pow_ui(expect, mb, n);
    EXPECT_BIG_EQ(r, expect, "pow " << n);
  }
}

// Every operation with its destination also one of its sources.
TEST(BigArithmetic, DestinationMayBeASource) {
  Operands ops(11);
  Mpz mx, my, mm, expect;
  // x is longer than y, so x - y stays positive and x / y is not trivially 0. It is also longer
  // than m, so the modular cases start from an unreduced x.
  ops.Make(mx, 900);
  ops.Make(my, 300);
  ops.Make(mm, 500);
  mpz_nextprime(mm, mm);  // so that the inverses exist
  struct Case {
    const char *name;
    // Must leave its result in x, the only handle compared. Cases that write to y or m copy the
    // result to x afterwards.
    std::function<void(KBig x, KBig y, KBig m)> kiln;
    // Computes the expected value into a separate output, so the GMP operands stay intact for the
    // following cases.
    std::function<void(mpz_ptr out, mpz_srcptr x, mpz_srcptr y, mpz_srcptr m)> gmp;
  };
  const Case cases[] = {
      {"x = x + y", [](KBig x, KBig y, KBig) { KBigAdd(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_add(o, x, y); }},
      {"x = x + x", [](KBig x, KBig, KBig) { KBigAdd(x, x, x); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_add(o, x, x); }},
      {"x = x - y", [](KBig x, KBig y, KBig) { KBigSub(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_sub(o, x, y); }},
      {"x = x * y", [](KBig x, KBig y, KBig) { KBigMul(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_mul(o, x, y); }},
      {"x = y * x", [](KBig x, KBig y, KBig) { KBigMul(x, y, x); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_mul(o, x, y); }},
      {"x = x * x", [](KBig x, KBig, KBig) { KBigMul(x, x, x); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_mul(o, x, x); }},
      {"x = x^2", [](KBig x, KBig, KBig) { KBigSquare(x, x); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_mul(o, x, x); }},
      {"x = x / y", [](KBig x, KBig y, KBig) { KBigDiv(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_tdiv_q(o, x, y); }},
      {"x = x mod y", [](KBig x, KBig y, KBig) { KBigMod(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_tdiv_r(o, x, y); }},
      {"y = x mod y", [](KBig x, KBig y, KBig) { KBigMod(y, x, y); KBigCopy(x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_tdiv_r(o, x, y); }},
      {"x = x * x mod m", [](KBig x, KBig, KBig m) { KBigMulMod(x, x, x, m); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr m) { mpz_mul(o, x, x); mpz_mod(o, o, m); }},
      {"x = x^y mod m", [](KBig x, KBig y, KBig m) { KBigPowMod(x, x, y, m); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr m) { mpz_powm(o, x, y, m); }},
      {"m = x^y mod m", [](KBig x, KBig y, KBig m) { KBigPowMod(m, x, y, m); KBigCopy(x, m); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr m) { mpz_powm(o, x, y, m); }},
      {"x = x^-1 mod m", [](KBig x, KBig, KBig m) { KBigInvMod(x, x, m); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr m) { if (!mpz_invert(o, x, m)) mpz_set_ui(o, 0); }},
      {"m = x^-1 mod m", [](KBig x, KBig, KBig m) { KBigInvMod(m, x, m); KBigCopy(x, m); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr m) { if (!mpz_invert(o, x, m)) mpz_set_ui(o, 0); }},
      {"x = gcd(x, y)", [](KBig x, KBig y, KBig) { KBigGcd(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_gcd(o, x, y); }},
      {"x = x << 77", [](KBig x, KBig, KBig) { KBigShl(x, x, 77); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_mul_2exp(o, x, 77); }},
      {"x = x >> 77", [](KBig x, KBig, KBig) { KBigShr(x, x, 77); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_tdiv_q_2exp(o, x, 77); }},
      {"x = x ^ y", [](KBig x, KBig y, KBig) { KBigXor(x, x, y); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr y, mpz_srcptr) { mpz_xor(o, x, y); }},
      {"x = x^5", [](KBig x, KBig, KBig) { KBigPow(x, x, 5); }, [](mpz_ptr o, mpz_srcptr x, mpz_srcptr, mpz_srcptr) { mpz_pow_ui(o, x, 5); }},
  };
  for (const Case &c : cases) {
    // The handles are filled afresh for each case because the operation overwrites at least one of
    // them.
    Big x, y, m;
    FromMpz(x, mx);
    FromMpz(y, my);
    FromMpz(m, mm);
    c.kiln(x, y, m);
    c.gmp(expect, mx, my, mm);
    EXPECT_BIG_EQ(x, expect, c.name);
  }
}

// Results defined where the arithmetic has none, so that no input crashes.
TEST(BigArithmetic, DegenerateOperandsHaveDefinedResults) {
  Big zero(0u), one(1u), five(5u), seven(7u), big("123456789012345678901234567890"), r;
  struct Case {
    const char *name;
    // The lambdas capture by reference and write to the shared r, which the loop below reads after
    // each call.
    std::function<void()> run;
    const char *expect;
  };
  // x^0 is 1 for every modulus, 0 and 1 included, while x^7 is 0 for both. The inverse of 5 mod 7
  // is 3 because 5 * 3 = 15 = 2 * 7 + 1.
  const Case cases[] = {
      {"x / 0", [&] { KBigDiv(r, big, zero); }, "0"},
      {"x mod 0", [&] { KBigMod(r, big, zero); }, "0"},
      {"5 - 7", [&] { KBigSub(r, five, seven); }, "0"},
      {"5 - big", [&] { KBigSub(r, five, big); }, "0"},
      {"0 - 1", [&] { KBigDec(r, zero); }, "0"},
      {"x * y mod 0", [&] { KBigMulMod(r, big, seven, zero); }, "0"},
      {"x * y mod 1", [&] { KBigMulMod(r, big, seven, one); }, "0"},
      {"x^0 mod 1", [&] { KBigPowMod(r, big, zero, one); }, "1"},
      {"x^0 mod 0", [&] { KBigPowMod(r, big, zero, zero); }, "1"},
      {"x^7 mod 1", [&] { KBigPowMod(r, big, seven, one); }, "0"},
      {"x^7 mod 0", [&] { KBigPowMod(r, big, seven, zero); }, "0"},
      {"0^0 mod 7", [&] { KBigPowMod(r, zero, zero, seven); }, "1"},
      {"inverse mod 0", [&] { KBigInvMod(r, five, zero); }, "0"},
      {"inverse mod 1", [&] { KBigInvMod(r, five, one); }, "0"},
      {"inverse of 0", [&] { KBigInvMod(r, zero, seven); }, "0"},
      {"inverse of 5 mod 7", [&] { KBigInvMod(r, five, seven); }, "3"},
      {"x^0", [&] { KBigPow(r, big, 0); }, "1"},
      {"0^3", [&] { KBigPow(r, zero, 3); }, "0"},
      {"gcd(0, 0)", [&] { KBigGcd(r, zero, zero); }, "0"},
      {"gcd(x, 0)", [&] { KBigGcd(r, big, zero); }, "123456789012345678901234567890"},
      {"0 >> 5", [&] { KBigShr(r, zero, 5); }, "0"},
      {"x >> 1000", [&] { KBigShr(r, big, 1000); }, "0"},
      {"0 << 40", [&] { KBigShl(r, zero, 40); }, "0"},
      {"0 * x", [&] { KBigMul(r, zero, big); }, "0"},
      {"random below 0", [&] { Big state; KBigRandom(r, zero, state); }, "0"},
  };
  for (const Case &c : cases) {
    // No row expects 99, so an operation that fails to write r cannot pass on the previous row's
    // result.
    KBigSetUnsigned(r, 99);
    c.run();
    EXPECT_EQ(r.Decimal(), c.expect) << c.name;
  }
  uint32_t bits = 1;
  KBigBitLength(zero, &bits);
  EXPECT_EQ(bits, 0u);
}

TEST(BigArithmetic, CompareAndPredicatesIgnoreHighZeroLimbs) {
  Big a(5u), b(5u), zero(0u);
  // For 5, one limb long, the helper adds and subtracts 2^64, which leaves three limbs with the
  // upper two zero. b stays at one limb, so the comparisons below meet unequal lengths in both
  // orders.
  AddHighZeroLimbs(a, 2);
  EXPECT_EQ(KBigCompare(a, b), 0);
  EXPECT_EQ(KBigCompare(b, a), 0);
  KBigSetUnsigned(b, 6);
  EXPECT_EQ(KBigCompare(a, b), -1);
  EXPECT_EQ(KBigCompare(b, a), 1);
  Big one(1u);
  AddHighZeroLimbs(one, 3);
  EXPECT_TRUE(KBigIsOne(one));
  // Zero has no bits, so here the helper adds and subtracts 2^0 = 1, leaving a zero that holds a
  // limb.
  AddHighZeroLimbs(zero, 1);
  EXPECT_TRUE(KBigIsZero(zero));
  EXPECT_TRUE(KBigIsEven(zero));
  EXPECT_FALSE(KBigIsOdd(zero));
  EXPECT_TRUE(KBigIsOdd(a));
  EXPECT_FALSE(KBigIsEven(a));
}

TEST(BigPrimes, KnownNumbers) {
  struct Case {
    const char *decimal;
    // The exact return value expected, 1 or 0.
    int prime;
  };
  // 2 is listed with 0, like 0 and 1, so 3 is the smallest number here reported as prime.
  const Case cases[] = {
      {"0", 0},  {"1", 0},    {"2", 0},    {"3", 1},    {"5", 1},    {"9", 0},
      {"561", 0},  // Carmichael: fools Fermat, not Miller-Rabin
      {"1021", 1}, {"1023", 0}, {"1031", 1}, {"1033", 1}, {"1041", 0},
      {"1052651", 0},                     // 1021 * 1031
      {"3215031751", 0},                  // 151 * 751 * 28351, a strong pseudoprime to 2, 3, 5, 7
      // No factor below 1022, so trial division passes both; one stage each
      // is all that rejects them.
      {"9624742921", 0},    // 1171 * 2341 * 3511, Carmichael: only Miller-Rabin
      {"306122999491", 0},  // 391231 * 782461, a strong pseudoprime to 3 ... 17: only Fermat with 2
      {"2305843009213693951", 1},         // 2^61 - 1
      {"170141183460469231731687303715884105727", 1},  // 2^127 - 1
      {"170141183460469231731687303715884105729", 0},  // 2^127 + 1
  };
  for (const Case &c : cases) {
    Big n(c.decimal);
    EXPECT_EQ(KBigIsProbablePrime(n), c.prime) << c.decimal;
  }
}

TEST(BigPrimes, AgreesWithGmpOnOddNumbersAndSemiprimes) {
  Operands ops(3);
  Mpz v, p, q;
  Big n;
  for (int i = 0; i < 400; ++i) {
    ops.Random(v, 160);
    // Making v odd turns a random 2 into 3. GMP calls 2 prime but KBigIsProbablePrime returns 0
    // for it, so the two would disagree.
    mpz_setbit(v, 0);
    FromMpz(n, v);
    // GMP returns 2 for certainly prime and 1 for probably prime; both count as 1 here.
    EXPECT_EQ(KBigIsProbablePrime(n), mpz_probab_prime_p(v, 30) ? 1 : 0) << Mpz_Decimal(v);
  }
  for (int i = 0; i < 30; ++i) {
    // The factors have at least 40 and 60 bits, far beyond trial division, so the products must be
    // rejected by the later stages.
    ops.Make(p, 40 + i);
    ops.Make(q, 60 + i);
    mpz_nextprime(p, p);
    mpz_nextprime(q, q);
    FromMpz(n, p);
    EXPECT_EQ(KBigIsProbablePrime(n), 1) << Mpz_Decimal(p);
    mpz_mul(v, p, q);
    FromMpz(n, v);
    EXPECT_EQ(KBigIsProbablePrime(n), 0) << Mpz_Decimal(v);
  }
}

TEST(BigPrimes, MakePrimeGivesTopBitsAndCoprimeExponent) {
  Big source, prime, e(65537u), state, bound;
  Mpz mp, g;
  // Two bits is the smallest length tried that succeeds; with both top bits set the only possible
  // prime is 3.
  for (uint32_t bits : {2u, 3u, 17u, 64u, 256u, 512u}) {
    KBigSetPowerOfTwo(bound, bits);
    KBigRandom(source, bound, state);
    ASSERT_EQ(KBigMakePrime(prime, bits, source, e), 1) << bits;
    ToMpz(mp, prime);
    EXPECT_EQ(mpz_sizeinbase(mp, 2), bits);
    // With the two highest bits set, a prime is at least 3/4 of 2^bits. The product of two such
    // primes is at least 9/16 of 2^(2 * bits), so it always has the full 2 * bits bits.
    EXPECT_TRUE(mpz_tstbit(mp, bits - 2)) << bits;
    EXPECT_TRUE(mpz_probab_prime_p(mp, 30)) << Mpz_Decimal(mp);
    mpz_sub_ui(g, mp, 1);
    mpz_gcd_ui(g, g, 65537);
    EXPECT_EQ(mpz_cmp_ui(static_cast<mpz_srcptr>(g), 1), 0);
  }
  // e = 1 skips the coprimality condition; 3 bits give 7.
  Big one(1u), three(3u);
  // With the top two bits set, 7 (binary 111) is the only odd 3-bit candidate. With e = 3 it is
  // refused, since gcd(6, 3) = 3.
  ASSERT_EQ(KBigMakePrime(prime, 3, source, one), 1);
  EXPECT_EQ(prime.Decimal(), "7");
  // No 3-bit prime p has gcd(p - 1, 3) = 1: the search ends instead of looping.
  EXPECT_EQ(KBigMakePrime(prime, 3, source, three), 0);
  // A failed search clears the destination, which held 7 from the call before.
  EXPECT_TRUE(KBigIsZero(prime));
  // For an odd prime p, p - 1 is even and shares the factor 2 with an even e, so no candidate can
  // qualify.
  Big even(10u);
  EXPECT_EQ(KBigMakePrime(prime, 64, source, even), 0);
  EXPECT_EQ(KBigMakePrime(prime, 1, source, e), 0);
}

TEST(BigRandom, StaysBelowTheBoundAndFollowsItsState) {
  Big bound(10u), state, again, r;
  int seen[10] = {};
  for (int i = 0; i < 1000; ++i) {
    KBigRandom(r, bound, state);
    // Starts out of range, so a call that leaves v untouched fails the next check. That check must
    // be fatal, because v then indexes seen.
    uint32_t v = 99;
    KBigToUnsigned(r, &v);
    ASSERT_LT(v, 10u);
    ++seen[v];
  }
  // 1000 draws over 10 values average 100 each; half of that leaves wide room for chance.
  for (int count : seen) EXPECT_GT(count, 50);

  // The same state gives the same numbers; the state moves on every call.
  Big big("340282366920938463463374607431768211457"), r2, before;
  KBigRandom(r, big, again);
  // Keeps the state after the first draw, to show that the second draw changes it.
  KBigCopy(before, again);
  KBigRandom(r2, big, again);
  EXPECT_NE(KBigCompare(before, again), 0);
  Big fresh;
  // fresh starts like again did, so this draw must repeat r, the first one. It also overwrites the
  // second draw in r2, whose value is not needed.
  KBigRandom(r2, big, fresh);
  EXPECT_EQ(KBigCompare(r, r2), 0);
  EXPECT_LT(KBigCompare(r, big), 0);
}

TEST(BigRandom, SystemGeneratorFillsTheBytesAsked) {
  Big a, b;
  uint32_t bits = 0, most = 0;
  for (int i = 0; i < 20; ++i) {
    // 37 bytes are nine whole limbs and one byte, so the request does not end on a limb boundary.
    ASSERT_EQ(KBigFromSystemRandom(a, 37), 1);
    KBigBitLength(a, &bits);
    EXPECT_LE(bits, 37u * 8);
    most = std::max(most, bits);
    ASSERT_EQ(KBigFromSystemRandom(b, 37), 1);
    EXPECT_NE(KBigCompare(a, b), 0);
  }
  // A single draw has a zero top byte once in 256 times, so only the longest of the 20 is checked.
  EXPECT_GT(most, 37u * 8 - 8);  // the top byte is filled too
  ASSERT_EQ(KBigFromSystemRandom(a, 0), 1);
  EXPECT_TRUE(KBigIsZero(a));
}

}  // namespace
