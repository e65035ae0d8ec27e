// The generator, the prime search and the signature's representative worked
// out independently from their definitions with GMP and libcrypto, so that a
// changed constant, step order or byte layout shows even where the results
// still look random, prime or valid.
#include "KSignature.h"
#include "big_test_util.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

__extension__ typedef unsigned __int128 Wide;

TEST(BigReference, RandomFollowsTheMultiplyWithCarryStep) {
  const uint64_t seeds[] = {0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 0x0000000100000000ull};
  for (uint64_t seed : seeds) {
    Big state, bound, r;
    uint32_t seedLimbs[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    KBigFromBinary(state, seedLimbs, sizeof seedLimbs);
    // A three-limb bound: three steps of the generator.
    Mpz mbound, acc, limb, expect;
    mpz_set_str(mbound, "fedcba9876543210fedcba99", 16);
    FromMpz(bound, mbound);
    const Wide multiplier = static_cast<Wide>(36969) << 32 | 18000;
    uint64_t s = seed;
    for (int k = 0; k < 3; ++k) {
      Wide product = static_cast<Wide>(s) * multiplier;
      s = static_cast<uint64_t>(product + (product >> 16));
      mpz_mul_2exp(acc, acc, 32);
      mpz_set_ui(limb, static_cast<uint32_t>(s >> 32));
      mpz_mul_2exp(limb, limb, 32);
      mpz_add_ui(limb, limb, static_cast<uint32_t>(s));
      mpz_add(acc, acc, limb);
      mpz_add_ui(acc, acc, static_cast<uint32_t>(s >> 32));
    }
    mpz_mod(expect, acc, mbound);
    KBigRandom(r, bound, state);
    Mpz got, gotState, wantState;
    ToMpz(got, r);
    EXPECT_EQ(mpz_cmp(got, expect), 0) << std::hex << seed;
    ToMpz(gotState, state);
    mpz_set_ui(wantState, static_cast<uint32_t>(s >> 32));
    mpz_mul_2exp(wantState, wantState, 32);
    mpz_add_ui(wantState, wantState, static_cast<uint32_t>(s));
    EXPECT_EQ(mpz_cmp(gotState, wantState), 0) << std::hex << seed;
  }
}

// The first candidate from the top-bits start, walked up by 2 and wrapped
// back by 2^(bits-2) past 2^bits - 2, that is prime with p - 1 prime to e.
void ReferencePrime(mpz_ptr out, uint32_t bits, mpz_srcptr source, unsigned long e) {
  Mpz q, limit, g;
  mpz_setbit(q, bits - 2);
  mpz_mod(out, source, q);
  mpz_setbit(out, bits - 1);
  mpz_add(out, out, q);
  if (mpz_even_p(out)) mpz_add_ui(out, out, 1);
  mpz_setbit(limit, bits);
  mpz_sub_ui(limit, limit, 2);
  for (;;) {
    mpz_sub_ui(g, out, 1);
    if (mpz_probab_prime_p(out, 30) && (e == 1 || mpz_gcd_ui(nullptr, g, e) == 1)) return;
    mpz_add_ui(out, out, 2);
    if (mpz_cmp(out, limit) > 0) mpz_sub(out, out, q);
  }
}

TEST(BigReference, MakePrimeTakesTheFirstCandidateOfItsWalk) {
  struct Case {
    uint32_t bits;
    const char *sourceHex;
    unsigned long e;
  };
  const Case cases[] = {
      {64, "123456789abcdef0123", 65537},
      {100, "ffffffffffffffffffffffffffffff", 3},  // starts at the top: wraps
      {160, "0", 65537},
      {33, "1fffffffe", 1},
      {256, "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef1234", 65537},
  };
  for (const Case &c : cases) {
    Mpz msource, expect, got;
    mpz_set_str(msource, c.sourceHex, 16);
    Big source, prime, e(static_cast<uint32_t>(c.e));
    FromMpz(source, msource);
    ReferencePrime(expect, c.bits, msource, c.e);
    ASSERT_EQ(KBigMakePrime(prime, c.bits, source, e), 1) << c.bits;
    ToMpz(got, prime);
    EXPECT_EQ(mpz_cmp(got, expect), 0) << c.bits << " bits from " << c.sourceHex;
  }
}

TEST(BigReference, SignatureEncryptsDigestFillAndMarker) {
  // A 512-bit key, the smallest accepted, from GMP's primes: n = 64 bytes.
  Mpz p, q, m, phi, e, d, t;
  mpz_set_str(p, "f1e2d3c4b5a6978877665544332211000102030405060708090a0b0c0d0e0f10", 16);
  mpz_set_str(q, "e0d1c2b3a49586776655443322110011aabbccddeeff00112233445566778899", 16);
  mpz_set_ui(e, 65537);
  do mpz_nextprime(p, p);
  while (mpz_sub_ui(t, p, 1), mpz_gcd_ui(nullptr, t, 65537) != 1);
  do mpz_nextprime(q, q);
  while (mpz_sub_ui(t, q, 1), mpz_gcd_ui(nullptr, t, 65537) != 1);
  mpz_mul(m, p, q);
  mpz_sub_ui(p, p, 1);
  mpz_sub_ui(q, q, 1);
  mpz_mul(phi, p, q);
  ASSERT_NE(mpz_invert(d, e, phi), 0);
  const uint32_t n = static_cast<uint32_t>(mpz_sizeinbase(m, 256));
  ASSERT_EQ(n, 64u);
  auto bytes = [n](mpz_srcptr v) {
    std::vector<uint8_t> out(n, 0);
    mpz_export(out.data(), nullptr, -1, 1, 0, 0, v);
    return out;
  };
  std::vector<uint8_t> modulus = bytes(m), privateExponent = bytes(d), publicExponent = {1, 0, 1, 0};

  const char content[] = "content to be signed";
  const uint32_t contentSize = sizeof content - 1;
  std::vector<uint8_t> buffer(contentSize + n + 4);
  memcpy(buffer.data(), content, contentSize);
  uint32_t size = contentSize;
  ASSERT_EQ(KSignatureSign(buffer.data(), &size, modulus.data(), n, privateExponent.data(), n,
                           publicExponent.data(), 4),
            1);
  ASSERT_EQ(size, contentSize + n + 4);
  EXPECT_EQ(memcmp(buffer.data() + contentSize, "NGIS", 4), 0);

  // The signature is n little-endian bytes below the modulus; its public
  // transform is the digest, a run of one fill byte, and a different top byte.
  Mpz signature, representative;
  mpz_import(signature, n, -1, 1, 0, 0, buffer.data() + contentSize + 4);
  EXPECT_LT(mpz_cmp(signature, m), 0);
  mpz_powm(representative, signature, e, m);
  std::vector<uint8_t> rep = bytes(representative);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t *>(content), contentSize, digest);
  EXPECT_EQ(memcmp(rep.data(), digest, sizeof digest), 0);
  for (uint32_t i = 21; i < n - 1; ++i) EXPECT_EQ(rep[i], rep[20]) << i;
  EXPECT_NE(rep[n - 1], rep[20]);

  // A signature made outside from the same layout verifies.
  std::vector<uint8_t> outside(buffer.begin(), buffer.begin() + contentSize);
  outside.insert(outside.end(), {'N', 'G', 'I', 'S'});
  mpz_import(representative, n, -1, 1, 0, 0, rep.data());
  mpz_powm(signature, representative, d, m);
  std::vector<uint8_t> sig = bytes(signature);
  outside.insert(outside.end(), sig.begin(), sig.end());
  EXPECT_EQ(KSignatureVerify(outside.data(), static_cast<uint32_t>(outside.size()), modulus.data(), n,
                             publicExponent.data(), 4),
            1);
}

}  // namespace
