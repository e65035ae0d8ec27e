// Big-number RSA work and the digests, through Kiln, GMP and OpenSSL in one
// process: the same operands for all three, the time per operation and
// Kiln's time as a multiple of each peer's. Then a whole signature check of
// 1 MB against its parts, and on the last line the ratios the RSA work is
// judged by.
#include "KBig.h"
#include "KMd5.h"
#include "KMem.h"
#include "KSha1.h"
#include "KSignature.h"

#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call, the calls repeated until a quarter second has passed.
double Time(const std::function<void()> &work) {
  work();
  uint64_t calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    work();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.25);
  return elapsed / static_cast<double>(calls);
}

// Seconds per call of each of three works measured side by side: rounds of
// about 40 ms each, taken in turn, the best round of each kept, so that a
// burst of load on a shared machine falls on all three alike.
std::array<double, 3> Compare(const std::function<void()> &a, const std::function<void()> &b,
                              const std::function<void()> &c) {
  const std::function<void()> *works[3] = {&a, &b, &c};
  std::array<double, 3> best = {1e9, 1e9, 1e9};
  for (int round = 0; round < 7; ++round)
    for (int w = 0; w < 3; ++w) {
      (*works[w])();
      uint64_t calls = 0;
      auto start = Clock::now();
      double elapsed = 0;
      do {
        (*works[w])();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      } while (elapsed < 0.04);
      best[static_cast<size_t>(w)] = std::min(best[static_cast<size_t>(w)], elapsed / static_cast<double>(calls));
    }
  return best;
}

std::vector<uint8_t> RandomBytes(std::mt19937_64 &rng, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  b.back() |= 0x80;  // full size
  return b;
}

// One operand in all three libraries.
struct Operand {
  KBig kiln = nullptr;
  mpz_t gmp;
  BIGNUM *ossl = nullptr;
  explicit Operand(const std::vector<uint8_t> &le) {
    KBigNew(&kiln);
    KBigFromBinary(kiln, le.data(), static_cast<uint32_t>(le.size()));
    mpz_init(gmp);
    mpz_import(gmp, le.size(), -1, 1, 0, 0, le.data());
    ossl = BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr);
  }
  ~Operand() {
    KBigDel(kiln);
    mpz_clear(gmp);
    BN_free(ossl);
  }
  Operand(const Operand &) = delete;
  Operand &operator=(const Operand &) = delete;
};

// Kiln / GMP time ratio by row name, for the last line.
std::vector<std::pair<std::string, double>> gmpRatios;

void Row(const char *name, double kiln, double gmp, double ossl, const char *unit, double scale) {
  printf("| %-34s | %10.3f | %10.3f | %10.3f | %6.2f | %6.2f |\n", name, kiln * scale, gmp * scale, ossl * scale,
         kiln / gmp, kiln / ossl);
  gmpRatios.emplace_back(name, kiln / gmp);
  (void)unit;
}

void PowMod(std::mt19937_64 &rng, uint32_t bits, bool fullExponent, BN_CTX *ctx) {
  Operand m(RandomBytes(rng, bits / 8)), b(RandomBytes(rng, bits / 8 - 1));
  std::vector<uint8_t> e65537 = {0x01, 0x00, 0x01};
  Operand e(fullExponent ? RandomBytes(rng, bits / 8) : e65537);
  BN_set_bit(m.ossl, 0);  // an odd modulus, as in RSA; OpenSSL's Montgomery path needs it
  mpz_setbit(m.gmp, 0);
  KBigFromBinary(m.kiln, nullptr, 0);
  {
    std::vector<uint8_t> le(bits / 8);
    BN_bn2lebinpad(m.ossl, le.data(), static_cast<int>(le.size()));
    KBigFromBinary(m.kiln, le.data(), static_cast<uint32_t>(le.size()));
  }
  KBig r = nullptr;
  KBigNew(&r);
  mpz_t gr;
  mpz_init(gr);
  BIGNUM *orr = BN_new();
  const auto t = Compare([&] { KBigPowMod(r, b.kiln, e.kiln, m.kiln); }, [&] { mpz_powm(gr, b.gmp, e.gmp, m.gmp); },
                         [&] { BN_mod_exp(orr, b.ossl, e.ossl, m.ossl, ctx); });
  char name[64];
  snprintf(name, sizeof name, "PowMod %u-bit, %s exponent (ms)", bits, fullExponent ? "full" : "17-bit");
  Row(name, t[0], t[1], t[2], "ms", 1e3);
  KBigDel(r);
  mpz_clear(gr);
  BN_free(orr);
}

void MulDiv(std::mt19937_64 &rng, BN_CTX *ctx) {
  Operand a(RandomBytes(rng, 256)), b(RandomBytes(rng, 256)), big(RandomBytes(rng, 512));
  KBig r = nullptr, q = nullptr;
  KBigNew(&r);
  KBigNew(&q);
  mpz_t gr, gq;
  mpz_init(gr);
  mpz_init(gq);
  BIGNUM *orr = BN_new(), *oq = BN_new();
  Row("Mul 2048 x 2048 bits (us)", Time([&] { KBigMul(r, a.kiln, b.kiln); }), Time([&] { mpz_mul(gr, a.gmp, b.gmp); }),
      Time([&] { BN_mul(orr, a.ossl, b.ossl, ctx); }), "us", 1e6);
  Row("Square 2048 bits (us)", Time([&] { KBigSquare(r, a.kiln); }), Time([&] { mpz_mul(gr, a.gmp, a.gmp); }),
      Time([&] { BN_sqr(orr, a.ossl, ctx); }), "us", 1e6);
  Row("Div 4096 / 2048 bits (us)", Time([&] { KBigDiv(q, big.kiln, b.kiln); }),
      Time([&] { mpz_tdiv_q(gq, big.gmp, b.gmp); }), Time([&] { BN_div(oq, nullptr, big.ossl, b.ossl, ctx); }), "us",
      1e6);
  Row("Mod 4096 / 2048 bits (us)", Time([&] { KBigMod(r, big.kiln, b.kiln); }),
      Time([&] { mpz_tdiv_r(gr, big.gmp, b.gmp); }), Time([&] { BN_mod(orr, big.ossl, b.ossl, ctx); }), "us", 1e6);
  KBigDel(r);
  KBigDel(q);
  mpz_clear(gr);
  mpz_clear(gq);
  BN_free(orr);
  BN_free(oq);
}

void Digests(std::mt19937_64 &rng) {
  std::vector<uint8_t> data = RandomBytes(rng, 1 << 20);
  uint8_t out[64];
  unsigned int n = 0;
  double mb = static_cast<double>(data.size()) / 1e6;
  double km = Time([&] {
    KMD5_CONTEXT c;
    MD5Init(&c);
    MD5Update(&c, data.data(), static_cast<uint32_t>(data.size()));
    MD5Final(&c, out);
  });
  double om = Time([&] { EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr); });
  double ks = Time([&] {
    KSHA1_CONTEXT c;
    SHA1Init(&c);
    SHA1Update(&c, data.data(), static_cast<uint32_t>(data.size()));
    SHA1Final(&c, out);
  });
  double os = Time([&] { EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr); });
  printf("\n| digest, 1 MiB buffers | Kiln MB/s | OpenSSL MB/s | OpenSSL / Kiln speed |\n|---|---|---|---|\n");
  printf("| MD5   | %8.0f | %8.0f | %5.2f |\n", mb / km, mb / om, km / om);
  printf("| SHA-1 | %8.0f | %8.0f | %5.2f |\n", mb / ks, mb / os, ks / os);
}

// A 2048-bit key pair from OpenSSL, as little-endian bytes for Kiln.
struct KeyPair {
  uint32_t n = 256;
  std::vector<uint8_t> modulus, privateExponent, publicExponent;
};

bool MakeKeyPair(KeyPair &key) {
  EVP_PKEY *pkey = EVP_RSA_gen(2048);
  if (!pkey) return false;
  auto bytes = [&](const char *name, uint32_t size, std::vector<uint8_t> &out) {
    BIGNUM *bn = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, name, &bn) && (out.resize(size), BN_bn2lebinpad(bn, out.data(), size) > 0);
    BN_free(bn);
    return ok;
  };
  bool ok = bytes(OSSL_PKEY_PARAM_RSA_N, key.n, key.modulus) && bytes(OSSL_PKEY_PARAM_RSA_D, key.n, key.privateExponent) &&
            bytes(OSSL_PKEY_PARAM_RSA_E, 4, key.publicExponent);
  EVP_PKEY_free(pkey);
  return ok;
}

// A whole KSignatureVerify of 1 MB against SHA-1 of the same bytes plus one
// PowMod with the public exponent: what the verifier adds to its two parts.
// Returns the ratio, or 0 when no key could be made.
double WholeVerify(std::mt19937_64 &rng) {
  KeyPair key;
  if (!MakeKeyPair(key)) return 0;
  std::vector<uint8_t> data = RandomBytes(rng, 1 << 20);
  uint32_t size = static_cast<uint32_t>(data.size());
  data.resize(size + key.n + KSIGNATURE_TAG_SIZE);
  if (!KSignatureSign(data.data(), &size, key.modulus.data(), key.n, key.privateExponent.data(), key.n,
                      key.publicExponent.data(), 4))
    return 0;
  KBig m = nullptr, e = nullptr, x = nullptr, r = nullptr;
  for (KBig *h : {&m, &e, &x, &r}) KBigNew(h);
  KBigFromBinary(m, key.modulus.data(), key.n);
  KBigFromBinary(e, key.publicExponent.data(), 4);
  KBigFromBinary(x, data.data() + size - key.n, key.n);
  int valid = 1;
  uint8_t digest[20];
  const auto t = Compare(
      [&] { valid &= KSignatureVerify(data.data(), size, key.modulus.data(), key.n, key.publicExponent.data(), 4); },
      [&] {
        KSHA1_CONTEXT c;
        SHA1Init(&c);
        SHA1Update(&c, data.data(), size - key.n - KSIGNATURE_TAG_SIZE);
        SHA1Final(&c, digest);
      },
      [&] { KBigPowMod(r, x, e, m); });
  for (KBig h : {m, e, x, r}) KBigDel(h);
  if (!valid) return 0;
  const double whole = t[0], sha = t[1], pow = t[2];
  printf("\n| 1 MB, 2048-bit key | ms |\n|---|---|\n");
  printf("| KSignatureVerify | %.3f |\n| SHA-1 of the bytes | %.3f |\n| PowMod, e = 65537 | %.3f |\n", whole * 1e3,
         sha * 1e3, pow * 1e3);
  printf("| verify / (SHA-1 + PowMod) | %.2f |\n", whole / (sha + pow));
  return whole / (sha + pow);
}

}  // namespace

int main() {
  KMemInitialize();
  std::mt19937_64 rng(2048);
  BN_CTX *ctx = BN_CTX_new();
  printf("| operation | Kiln | GMP | OpenSSL | Kiln/GMP | Kiln/OpenSSL |\n|---|---|---|---|---|---|\n");
  for (uint32_t bits : {2048u, 4096u})
    for (bool full : {false, true}) PowMod(rng, bits, full, ctx);
  MulDiv(rng, ctx);
  BN_CTX_free(ctx);
  Digests(rng);
  const double whole = WholeVerify(rng);

  printf("\nKiln/GMP time:");
  for (const auto &[name, ratio] : gmpRatios)
    if (name.rfind("PowMod", 0) == 0) printf(" %s %.2f;", name.substr(7, name.size() - 12).c_str(), ratio);
  printf(" KSignatureVerify 1 MB / (SHA-1 + PowMod) %.2f\n", whole);
  return 0;
}
