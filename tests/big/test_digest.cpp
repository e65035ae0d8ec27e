// MD5 and SHA-1 against the published test vectors and against OpenSSL's
// libcrypto (on Windows the system's cryptographic provider) on random data
// fed in random pieces; each SHA-1 compression
// function on its own, whichever the digest picked on this processor.
#include "KDigestBlocks.h"
#include "KMd5.h"
#include "KSha1.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Digests are checked as lowercase hex strings: the one-shot Md5 and Sha1 helpers run Init, Update
// and Final in that order and pass the raw bytes through Hex. The overloads of the same names
// without arguments return the platform's algorithm, which Reference uses to hash the same data
// independently. Sha1With pads a message itself and drives a bare compression function, so a fault
// there can be told from one in the context code. The generators have fixed seeds, so a failing
// round comes up again on the next run.
std::string Hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Md5(const std::string &text) {
  KMD5_CONTEXT c;
  uint8_t d[16];
  MD5Init(&c);
  MD5Update(&c, text.data(), static_cast<uint32_t>(text.size()));
  MD5Final(&c, d);
  return Hex(d, 16);
}

std::string Sha1(const std::string &text) {
  KSHA1_CONTEXT c;
  uint8_t d[20];
  SHA1Init(&c);
  SHA1Update(&c, text.data(), static_cast<uint32_t>(text.size()));
  SHA1Final(&c, d);
  return Hex(d, 20);
}

TEST(Digest, Md5TestSuite) {
  struct Case {
    const char *in, *digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) EXPECT_EQ(Md5(c.in), c.digest) << '"' << c.in << '"';
}

TEST(Digest, Sha1TestVectors) {
  EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The message is 56 bytes long: with the 0x80 marker no room is left for the 8-byte length in
  // the first block, so padding spills into a second.
  EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is 15625 * 64, so the data ends on a block boundary and the padding forms a block of
  // its own.
  EXPECT_EQ(Sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, FinalClearsTheContext) {
  KMD5_CONTEXT m;
  // Sized for SHA-1's 20 bytes; MD5 fills only the first 16.
  uint8_t d[20];
  MD5Init(&m);
  MD5Update(&m, "abc", 3);
  MD5Final(&m, d);
  KSHA1_CONTEXT s;
  SHA1Init(&s);
  SHA1Update(&s, "abc", 3);
  SHA1Final(&s, d);
  // The contexts are compared as raw bytes over their whole size, so a field added later must be
  // cleared by Final too.
  const uint8_t *mb = reinterpret_cast<const uint8_t *>(&m), *sb = reinterpret_cast<const uint8_t *>(&s);
  EXPECT_EQ(std::vector<uint8_t>(mb, mb + sizeof m), std::vector<uint8_t>(sizeof m, 0));
  EXPECT_EQ(std::vector<uint8_t>(sb, sb + sizeof s), std::vector<uint8_t>(sizeof s, 0));
}

#ifdef _WIN32
using Algorithm = ALG_ID;
Algorithm Md5() { return CALG_MD5; }
Algorithm Sha1() { return CALG_SHA1; }

std::string Reference(Algorithm algorithm, const std::vector<uint8_t> &data) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  uint8_t d[64];
  // Goes in as the room in d and comes back as the digest's length.
  DWORD n = sizeof d;
  // The chain stops at the first call that fails. Both handles start at 0, so the cleanup below
  // releases just what was obtained.
  bool done = CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
              CryptCreateHash(provider, algorithm, 0, 0, &hash) &&
              CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
              CryptGetHashParam(hash, HP_HASHVAL, d, &n, 0);
  if (hash) CryptDestroyHash(hash);
  if (provider) CryptReleaseContext(provider, 0);
  // The failure text can equal no hex digest, so a provider failure shows up as a mismatch.
  return done ? Hex(d, n) : "no digest from the provider";
}
#else
using Algorithm = const EVP_MD *;
Algorithm Md5() { return EVP_md5(); }
Algorithm Sha1() { return EVP_sha1(); }

std::string Reference(Algorithm md, const std::vector<uint8_t> &data) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return Hex(d, n);
}
#endif

TEST(Digest, AgreeWithLibcryptoOnRandomPieces) {
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    // Lengths around the 56- and 64-byte padding boundaries come up often.
    size_t size = round < 150 ? static_cast<size_t>(round) : rng() % 5000;
    std::vector<uint8_t> data(size);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    KMD5_CONTEXT m;
    KSHA1_CONTEXT s;
    MD5Init(&m);
    SHA1Init(&s);
    for (size_t at = 0; at < size;) {
      // A third of the draws give 0 to 3 bytes, the rest 0 to 199, cut to what is left. An empty
      // piece leaves the position alone and the next draw goes on; size 0 reaches Final without an
      // Update.
      size_t piece = std::min<size_t>(size - at, rng() % 3 == 0 ? rng() % 4 : rng() % 200);
      MD5Update(&m, data.data() + at, static_cast<uint32_t>(piece));
      SHA1Update(&s, data.data() + at, static_cast<uint32_t>(piece));
      at += piece;
    }
    uint8_t md5[16], sha1[20];
    MD5Final(&m, md5);
    SHA1Final(&s, sha1);
    ASSERT_EQ(Hex(md5, 16), Reference(Md5(), data)) << "size " << size;
    ASSERT_EQ(Hex(sha1, 20), Reference(Sha1(), data)) << "size " << size;
  }
}

// SHA-1 of data through one compression function, padded here.
std::string Sha1With(KDigestTransform transform, const std::vector<uint8_t> &data) {
  uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::vector<uint8_t> padded(data);
  // The marker, zeros up to 56 modulo 64, then 8 length bytes: 55 data bytes make one block, 56
  // make two.
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The bit count goes in with its highest byte first: 3 data bytes are 24 bits, so the last byte
  // is 0x18.
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t at = 0; at < padded.size(); at += 64) transform(state, padded.data() + at);
  uint8_t digest[20];
  // Each state word is written highest byte first: byte 5 is state[1] >> 16.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return Hex(digest, 20);
}

TEST(Digest, EachSha1TransformAgreesWithLibcrypto) {
  std::vector<std::pair<const char *, KDigestTransform>> transforms = {{"portable", KSha1TransformPortable}};
  // A null result means this processor has no accelerated transform, and the list keeps the
  // portable one alone.
  if (KDigestTransform accelerated = KSha1TransformAccelerated()) transforms.emplace_back("SHA instructions", accelerated);
  else std::printf("no SHA instructions on this processor: the portable transform alone is checked\n");
  std::mt19937 rng(7);
  for (auto [name, transform] : transforms) {
    SCOPED_TRACE(name);
    const std::string abc = "abc", million(1000000, 'a');
    EXPECT_EQ(Sha1With(transform, {abc.begin(), abc.end()}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1With(transform, {million.begin(), million.end()}), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    for (int round = 0; round < 100; ++round) {
      std::vector<uint8_t> data(rng() % 2000);
      for (auto &b : data) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(Sha1With(transform, data), Reference(Sha1(), data)) << "size " << data.size();
    }
  }
}

}  // namespace
