// Signatures with a key made for the run: streamed verification in any
// pieces, every altered byte rejected, re-signing, the self-check, and the key
// tool end to end.
#include "KBig.h"
#include "KSha1.h"
#include "KSignature.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(KBig a, uint32_t size) {
  std::vector<uint8_t> out(size, 0);
  uint32_t written = 0;
  KBigToBinary(a, out.data(), size, &written);
  return out;
}

struct Key {
  uint32_t n = 0;
  std::vector<uint8_t> modulus, privateExponent, publicExponent;
};

// A 512-bit RSA key: small enough to make in a moment, large enough for the
// 64-byte signature to hold the representative.
Key MakeKey(uint32_t bits, uint64_t seed) {
  KBig p, q, m, e, d, phi, t, source, bound, state;
  for (KBig *h : {&p, &q, &m, &e, &d, &phi, &t, &source, &bound, &state}) KBigNew(h);
  uint32_t seedLimbs[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32) | 1};
  KBigFromBinary(state, seedLimbs, sizeof seedLimbs);
  KBigSetUnsigned(e, 65537);
  KBigSetPowerOfTwo(bound, bits / 2);
  KBigRandom(source, bound, state);
  KBigMakePrime(p, bits / 2, source, e);
  do {
    KBigRandom(source, bound, state);
    KBigMakePrime(q, bits / 2, source, e);
  } while (KBigCompare(p, q) == 0);
  KBigMul(m, p, q);
  KBigDec(p, p);
  KBigDec(q, q);
  KBigMul(phi, p, q);
  KBigInvMod(d, e, phi);
  Key key;
  key.n = bits / 8;
  key.modulus = Bytes(m, key.n);
  key.privateExponent = Bytes(d, key.n);
  key.publicExponent = Bytes(e, 4);
  for (KBig h : {p, q, m, e, d, phi, t, source, bound, state}) KBigDel(h);
  return key;
}

class Signature : public testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new Key(MakeKey(512, 0x5EED)); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static const Key &K() { return *key_; }

  static std::vector<uint8_t> Signed(std::vector<uint8_t> content) {
    uint32_t size = static_cast<uint32_t>(content.size());
    content.resize(size + K().n + 4);
    EXPECT_EQ(Sign(content, &size), 1);
    content.resize(size);
    return content;
  }
  static int Sign(std::vector<uint8_t> &buffer, uint32_t *size) {
    return KSignatureSign(buffer.data(), size, K().modulus.data(), K().n, K().privateExponent.data(),
                          K().n, K().publicExponent.data(), 4);
  }
  static int Verify(const std::vector<uint8_t> &data) {
    return KSignatureVerify(data.data(), static_cast<uint32_t>(data.size()), K().modulus.data(), K().n,
                            K().publicExponent.data(), 4);
  }
  // Feeds the data in pieces of the given sizes (cycled).
  static int VerifyInPieces(const std::vector<uint8_t> &data, const std::vector<uint32_t> &pieces) {
    HKSIGNATURE v = nullptr;
    EXPECT_EQ(KSignatureBegin(&v, K().n, 4), 1);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      uint32_t piece = std::min<uint32_t>(pieces[i % pieces.size()], static_cast<uint32_t>(data.size() - at));
      KSignatureUpdate(v, data.data() + at, piece);
      at += piece;
    }
    return KSignatureEnd(v, K().modulus.data(), K().publicExponent.data());
  }

  static Key *key_;
};
Key *Signature::key_ = nullptr;

std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(size);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  return data;
}

TEST_F(Signature, VerifiesWholeOrInAnyPieces) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{67}, size_t{68}, size_t{69}, size_t{1000}, size_t{5000}}) {
    std::vector<uint8_t> data = Signed(Content(size, static_cast<uint32_t>(size)));
    ASSERT_EQ(data.size(), size + K().n + 4);
    EXPECT_EQ(0, memcmp(data.data() + size, "NGIS", 4));
    EXPECT_EQ(Verify(data), 1) << size;
    EXPECT_EQ(VerifyInPieces(data, {1}), 1) << size;
    EXPECT_EQ(VerifyInPieces(data, {67, 68, 69, 3, 500}), 1) << size;
    EXPECT_EQ(VerifyInPieces(data, {0, 7, 0, 131}), 1) << size;
  }
}

TEST_F(Signature, EveryChangedByteIsRejected) {
  std::vector<uint8_t> data = Signed(Content(40, 1));
  ASSERT_EQ(Verify(data), 1);
  for (size_t i = 0; i < data.size(); ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> changed = data;
      changed[i] ^= flip;
      EXPECT_EQ(Verify(changed), 0) << "byte " << i << " flipped by " << int(flip);
    }
  }
  // Losing or gaining a byte anywhere fails as well.
  std::vector<uint8_t> shorter(data.begin() + 1, data.end());
  EXPECT_EQ(Verify(shorter), 0);
  std::vector<uint8_t> longer = data;
  longer.insert(longer.begin(), 0);
  EXPECT_EQ(Verify(longer), 0);
}

TEST_F(Signature, ResigningReplacesTheBlock) {
  std::vector<uint8_t> content = Content(300, 2);
  std::vector<uint8_t> once = Signed(content);
  std::vector<uint8_t> twice = Signed(once);
  EXPECT_EQ(twice, once);
  // Changed content re-signed in place gives one block that verifies.
  once[5] ^= 0xFF;
  std::vector<uint8_t> again = Signed(once);
  EXPECT_EQ(again.size(), once.size());
  EXPECT_EQ(Verify(again), 1);
}

TEST_F(Signature, ShortOrUntaggedDataFails) {
  std::vector<uint8_t> empty = Signed({});
  ASSERT_EQ(empty.size(), K().n + 4u);
  EXPECT_EQ(Verify(empty), 1);  // n + 4 bytes with the tag: the signature of no content
  std::vector<uint8_t> other = Signed({0x42});
  std::vector<uint8_t> foreign(other.begin() + 1, other.end());
  EXPECT_EQ(Verify(foreign), 0);
  for (size_t size : {size_t{0}, size_t{4}, size_t{K().n + 3}}) EXPECT_EQ(Verify(std::vector<uint8_t>(empty.begin(), empty.begin() + size)), 0);
  std::vector<uint8_t> untagged = empty;
  untagged[0] = 'X';
  EXPECT_EQ(Verify(untagged), 0);
  EXPECT_EQ(KSignatureEnd(nullptr, K().modulus.data(), K().publicExponent.data()), 0);
  // A modulus size whose window would wrap around makes no verifier.
  HKSIGNATURE v = reinterpret_cast<HKSIGNATURE>(&untagged);
  EXPECT_EQ(KSignatureBegin(&v, 0xFFFFFFFEu, 4), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(KSignatureVerify(empty.data(), static_cast<uint32_t>(empty.size()), K().modulus.data(), 0xFFFFFFFDu,
                             K().publicExponent.data(), 4),
            0);
}

// A signature at or above the modulus names the same number as one below it;
// only the form below the modulus is accepted.
TEST_F(Signature, SignatureNotBelowTheModulusIsRejected) {
  bool tried = false;
  for (uint32_t seed = 0; seed < 64 && !tried; ++seed) {
    std::vector<uint8_t> data = Signed(Content(20, seed));
    uint8_t *sig = data.data() + data.size() - K().n;
    // sig + modulus, if it still fits in n bytes.
    std::vector<uint8_t> sum(K().n);
    unsigned carry = 0;
    for (uint32_t i = 0; i < K().n; ++i) {
      carry += sig[i] + K().modulus[i];
      sum[i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    if (carry) continue;
    tried = true;
    memcpy(sig, sum.data(), K().n);
    EXPECT_EQ(Verify(data), 0);
  }
  EXPECT_TRUE(tried);
}

TEST_F(Signature, SelfCheckRefusesAMismatchedKey) {
  std::vector<uint8_t> buffer = Content(50, 3);
  buffer.resize(50 + K().n + 4, 0xCC);
  std::vector<uint8_t> before = buffer;
  uint32_t size = 50;
  std::vector<uint8_t> wrongPublic = {0x03, 0, 0, 0};
  EXPECT_EQ(KSignatureSign(buffer.data(), &size, K().modulus.data(), K().n, K().privateExponent.data(), K().n,
                           wrongPublic.data(), 4),
            0);
  EXPECT_EQ(size, 50u);
  EXPECT_EQ(buffer, before);
  // A modulus too small for the representative signs and verifies nothing.
  EXPECT_EQ(KSignatureSign(buffer.data(), &size, K().modulus.data(), 20, K().privateExponent.data(), 20,
                           K().publicExponent.data(), 4),
            0);
  EXPECT_EQ(KSignatureVerify(buffer.data(), 50, K().modulus.data(), 20, K().publicExponent.data(), 4), 0);
}

// A key for which s^e mod m is the representative of `content`, made the
// other way round: s is a power of two (plus one for the parity asked of m)
// and m = s^e - r, so s^e mod m = r. With e = 1 the test key's own modulus
// serves and s = r.
struct Forged {
  uint32_t n = 0;
  std::vector<uint8_t> modulus, exponent, block;
};

Forged Forge(const std::vector<uint8_t> &content, uint32_t n, uint32_t e, bool evenModulus,
             const std::vector<uint8_t> &realModulus) {
  std::vector<uint8_t> r(n, 0xFF);
  KSHA1_CONTEXT sha;
  SHA1Init(&sha);
  SHA1Update(&sha, content.data(), static_cast<uint32_t>(content.size()));
  SHA1Final(&sha, r.data());
  r[n - 1] = 0;
  Forged f;
  f.n = n;
  f.exponent = {static_cast<uint8_t>(e), 0, 0, 0};
  std::vector<uint8_t> signature = r;
  if (e == 1) {
    f.modulus = realModulus;
  } else {
    KBig s, power, rep, m;
    for (KBig *h : {&s, &power, &rep, &m}) KBigNew(h);
    KBigSetPowerOfTwo(s, (8 * n - 2) / e);
    if (evenModulus == ((r[0] & 1) != 0)) KBigInc(s, s);  // m = s^e - r is even when s and r share parity
    KBigPow(power, s, e);
    KBigFromBinary(rep, r.data(), n);
    KBigSub(m, power, rep);
    f.modulus = Bytes(m, n);
    signature = Bytes(s, n);
    for (KBig h : {s, power, rep, m}) KBigDel(h);
  }
  f.block = content;
  f.block.insert(f.block.end(), {'N', 'G', 'I', 'S'});
  f.block.insert(f.block.end(), signature.begin(), signature.end());
  return f;
}

TEST_F(Signature, DegenerateKeysAreRefused) {
  const std::vector<uint8_t> content = Content(33, 9);
  struct Case { const char *name; uint32_t n, e; bool even; int expected; };
  const Case cases[] = {
      {"a sound shape: 64 bytes, odd, e = 3", 64, 3, false, 1},
      {"e = 1", 64, 1, false, 0},
      {"e = 2", 64, 2, false, 0},
      {"an even modulus", 64, 3, true, 0},
      {"a modulus shorter than a digest block", 32, 3, false, 0},
      {"a modulus of 21 bytes", 21, 3, false, 0},
  };
  for (const Case &c : cases) {
    const Forged f = Forge(content, c.n, c.e, c.even, K().modulus);
    ASSERT_EQ(f.modulus.size(), c.n) << c.name;
    ASSERT_NE(f.modulus[c.n - 1], 0) << c.name;  // a full n-byte modulus
    ASSERT_EQ(f.modulus[0] & 1, c.even ? 0 : 1) << c.name;
    EXPECT_EQ(KSignatureVerify(f.block.data(), static_cast<uint32_t>(f.block.size()), f.modulus.data(), f.n,
                               f.exponent.data(), 4),
              c.expected)
        << c.name;
  }
}

#ifdef KILN_KEY_TOOL
namespace fs = std::filesystem;

// Runs the key tool with these arguments; its exit code, or -1 when it did
// not exit normally (a crash or an abort).
int RunTool(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv{KILN_KEY_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ktest::RunResult ran = ktest::Run(argv);
  return ran.started && !ran.signal && !ran.timedOut ? ran.exitCode : -1;
}

class KeyTool : public ::testing::Test {
protected:
  fs::path dir;
  std::string pub, priv;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kiln-key-test-" + std::to_string(ktest::ProcessId()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    pub = (dir / "key.pub").string();
    priv = (dir / "key.priv").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string &name, const std::string &text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  void Generate() { ASSERT_EQ(RunTool({"generate", "--bits", "512", pub, priv}), 0); }
};

std::string Contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::perms Mode(const fs::path &path) { return fs::status(path).permissions(); }

// Makes a symbolic link; where Windows refuses one without the privilege,
// the test is skipped with that reason (see the callers' GTEST_SKIP).
bool MakeLink(const fs::path &target, const fs::path &link, std::string *why) {
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error) *why = "this Windows makes no symbolic link without the privilege to: " + error.message();
  return !error;
}

TEST_F(KeyTool, MakesKeysSignsAndVerifies) {
  Generate();
#ifndef _WIN32
  // Windows files have no POSIX mode; the key's protection there is its folder's.
  EXPECT_EQ(Mode(priv), fs::perms::owner_read | fs::perms::owner_write);
#endif
  const std::string file = Write("data.bin", "the content to be signed");
  ASSERT_EQ(RunTool({"sign", priv, file}), 0);
  EXPECT_EQ(fs::file_size(file), 24u + 64 + 4);
  EXPECT_EQ(RunTool({"verify", pub, file}), 0);
  ASSERT_EQ(RunTool({"sign", priv, file}), 0);
  EXPECT_EQ(fs::file_size(file), 24u + 64 + 4);
  {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(3);
    io.put('X');
  }
  EXPECT_EQ(RunTool({"verify", pub, file}), 1);
  EXPECT_EQ(RunTool({"verify", (dir / "missing.pub").string(), file}), 1);
  EXPECT_EQ(RunTool({"frobnicate"}), 2);
  // Nothing of the temporary files is left behind.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.bin", "key.priv", "key.pub"}));
}

// Names an attacker could plant beside the key are never written through,
// and a pair is written whole or not at all.
TEST_F(KeyTool, GenerateNeverWritesThroughPlantedNamesNorLeavesHalfAPair) {
  const std::string other = Write("other.txt", "not to be touched");
  std::string why;
  if (!MakeLink(other, priv + ".tmp", &why)) GTEST_SKIP() << why;
  fs::create_symlink(other, pub + ".tmp");
  Generate();
  EXPECT_EQ(Contents(other), "not to be touched");
  EXPECT_TRUE(fs::is_symlink(priv + ".tmp"));

  // The same path twice, however spelled, is refused and writes nothing.
  const std::string single = (dir / "single.key").string();
  EXPECT_EQ(RunTool({"generate", "--bits", "512", single, single}), 2);
  EXPECT_EQ(RunTool({"generate", "--bits", "512", single, (dir / "." / "single.key").string()}), 2);
  EXPECT_FALSE(fs::exists(single));
  // The public key cannot be written: the private one is taken back.
  const std::string lonely = (dir / "lonely.priv").string();
  EXPECT_EQ(RunTool({"generate", "--bits", "512", (dir / "no-folder" / "k.pub").string(), lonely}), 1);
  EXPECT_FALSE(fs::exists(lonely));
  // An existing key is never overwritten, a dangling link counts as one.
  fs::create_symlink(dir / "nowhere", dir / "dangling.pub");
  EXPECT_EQ(RunTool({"generate", "--bits", "512", (dir / "dangling.pub").string(), (dir / "b.priv").string()}), 1);
  EXPECT_FALSE(fs::exists(dir / "b.priv"));
}

// Signing replaces the contents and nothing else: the mode stays, a link's
// target is signed and the link stays a link, hard links keep sharing.
TEST_F(KeyTool, SignKeepsModeLinksAndTheFilesOtherNames) {
  Generate();
  const std::string secret = Write("secret.bin", "private data");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string script = Write("run.sh", "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  for (const std::string &file : {secret, script}) {
    const fs::perms before = Mode(file);
    ASSERT_EQ(RunTool({"sign", priv, file}), 0) << file;
    EXPECT_EQ(Mode(file), before) << file;
    EXPECT_EQ(RunTool({"verify", pub, file}), 0) << file;
  }

  const std::string target = Write("target.bin", "linked to");
  const std::string link = (dir / "link.bin").string();
  std::string why;
  if (!MakeLink(target, link, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(RunTool({"sign", priv, link}), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(RunTool({"verify", pub, target}), 0);

  const std::string first = Write("first.bin", "two names");
  const std::string second = (dir / "second.bin").string();
  fs::create_hard_link(first, second);
  ASSERT_EQ(RunTool({"sign", priv, second}), 0);
  EXPECT_EQ(fs::hard_link_count(first), 2u);
  EXPECT_EQ(RunTool({"verify", pub, first}), 0);
  EXPECT_EQ(Contents(first), Contents(second));
}

// Every failure is a message and exit code 1 or 2, never an abort.
TEST_F(KeyTool, BadInputFailsCleanly) {
  Generate();
  const std::string file = Write("data.bin", "data");
  struct Case {
    std::vector<std::string> arguments;
    int code;
  };
  const Case cases[] = {
      {{"sign", priv, dir.string()}, 1},
      {{"verify", pub, dir.string()}, 1},
      {{"sign", dir.string(), file}, 1},
      {{"sign", priv, priv}, 2},
      {{"sign", pub, file}, 1},
      {{"verify", priv, file}, 1},
      {{"sign", priv, (dir / "missing").string()}, 1},
      {{"generate", "--bits", "100", (dir / "x").string(), (dir / "y").string()}, 2},
      {{"generate", "--bits", "496", (dir / "x").string(), (dir / "y").string()}, 2},
      {{"sign", priv}, 2},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.arguments) shown += a + " ";
    EXPECT_EQ(RunTool(c.arguments), c.code) << shown;
  }
  EXPECT_EQ(Contents(file), "data");
}
#endif

}  // namespace
