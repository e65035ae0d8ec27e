// Archive authentication end to end: archives made and signed by kiln-kar,
// keys made by kiln-key and by the openssl command line, every status the
// check can give, damage anywhere in a signed archive, and signatures that
// the library's provider and openssl make for each other.
#include "KFileAuth.h"
#include "KFile.h"
#include "KErr.h"
#include "KMem.h"
#include "KPlatCrypt.h"
#include "KResource.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKar = std::string(KILN_TEST_BINARY_DIR) + "/tools/kiln-kar/" + ktest::ExeName("kiln-kar");
const std::string kKey = std::string(KILN_TEST_BINARY_DIR) + "/tools/kiln-key/" + ktest::ExeName("kiln-key");

Bytes ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteBytes(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}
std::string g_dir;

// The openssl command line, run by the host's shell in the scratch folder.
int OpenSsl(const std::string &commands) {
  return ktest::Shell("cd " + ktest::ShellQuote(ktest::HostPath(g_dir)) + " && " + commands + " 2>/dev/null");
}
// One of our tools, run in the scratch folder with the words of the line.
int Tool(const std::string &program, const std::string &arguments) {
  std::vector<std::string> argv{program};
  for (std::string &word : ktest::SplitWords(arguments)) argv.push_back(std::move(word));
  ktest::RunOptions options;
  options.folder = g_dir;
  ktest::RunResult ran = ktest::Run(argv, options);
  return ran.started && !ran.signal && !ran.timedOut ? ran.exitCode : -1;
}
uint32_t Word(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24; }

// One kiln-key pair and one openssl pair for the whole suite.
Bytes g_weakPublic;  // PUBLICKEYBLOB written by openssl

class Auth : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    KMemInitialize();
    if (!ktest::HostShell()) return;
    g_dir = ktest::MakeTempFolder("kiln-auth");
    ASSERT_FALSE(g_dir.empty());
    ASSERT_EQ(Tool(kKey, "generate strong.pub strong.prv"), 0);
    ASSERT_EQ(OpenSsl("openssl genrsa -out weak.pem 2048 && "
                    "openssl rsa -in weak.pem -outform MSBLOB -out weak.prv.blob && "
                    "openssl rsa -in weak.pem -pubout -out weak.pub.pem && "
                    "openssl rsa -in weak.pem -pubout -outform MSBLOB -out weak.pub.blob"),
              0);
    g_weakPublic = ReadBytes(g_dir + "/weak.pub.blob");
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }

 protected:
  void SetUp() override {
    if (!ktest::HostShell()) GTEST_SKIP() << "the keys come from the openssl command line, run by a POSIX shell";
    UseStrongKey();
    RegisterWeakKey(true);
    ktest::UnsetEnv("KILN_CRYPTO_LIBRARY");
  }
  void TearDown() override {
    KFileSetArchivePublicKey(nullptr, 0, nullptr, 0);
    KilnRegisterBinaryTable(nullptr, 0);
  }

  static std::string Path(const std::string &name) { return g_dir + "/" + name; }
  static void UseStrongKey() {
    Bytes pub = ReadBytes(Path("strong.pub"));
    ASSERT_EQ(pub.size(), 12u + 256 + 4);
    ASSERT_TRUE(KFileSetArchivePublicKey(pub.data() + 12, 256, pub.data() + 12 + 256, 4));
  }
  static void RegisterWeakKey(bool on) {
    static KILN_BINARY_RESOURCE table[1];
    table[0] = {KFILE_WEAK_KEY_TYPE, KFILE_WEAK_KEY_NAME, g_weakPublic.data(),
                static_cast<uint32_t>(g_weakPublic.size())};
    KilnRegisterBinaryTable(on ? table : nullptr, on ? 1 : 0);
  }
  // An archive of a few files made by kiln-kar; extra options go first.
  static std::string Make(const std::string &name, const std::string &options = "") {
    WriteBytes(Path("a.txt"), Bytes(3000, 'a'));
    WriteBytes(Path("b.bin"), Bytes(70000, 7));
    const std::string path = Path(name);
    EXPECT_EQ(Tool(kKar, "create " + name + " " + options + " --compress zlib a.txt b.bin"), 0);
    return path;
  }
  static int Sign(const std::string &path, const std::string &how) {
    return Tool(kKar, "sign " + path + " " + how);
  }
  // Opens, authenticates and closes; the result and the status.
  static std::pair<int, uint32_t> Check(const std::string &path) {
    HKARCHIVE archive = nullptr;
    if (!KFileOpenArchive(path.c_str(), 0, ARCHIVE_NO_DISK_FILES, &archive)) return {-1, 99};
    uint32_t status = 99;
    int result = KFileAuthenticateArchive(archive, &status);
    KFileCloseArchive(archive);
    return {result, status};
  }
  // Where "(signature)" lies in the file, and its size.
  static std::pair<uint32_t, uint32_t> SignatureSpan(const std::string &path) {
    HKARCHIVE archive = nullptr;
    HKFILE file = nullptr;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, ARCHIVE_NO_DISK_FILES, &archive));
    EXPECT_EQ(KFileOpenFile(archive, KFILE_SIGNATURE_FILE, 0, &file), 1);
    std::pair<uint32_t, uint32_t> span{KFileGetArchiveOffset(file), KFileGetSize(file, nullptr)};
    KFileCloseFile(file);
    KFileCloseArchive(archive);
    return span;
  }
};

TEST_F(Auth, StrongSignatureVerifiesWithItsKeyOnly) {
  const std::string path = Make("strong.kar");
  ASSERT_EQ(Sign(path, "--strong strong.prv"), 0);
  EXPECT_EQ(Check(path), std::make_pair(1, AUTH_SIGNED));
  // Signing again replaces the block rather than adding one.
  const size_t size = fs::file_size(path);
  ASSERT_EQ(Sign(path, "--strong strong.prv"), 0);
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(Check(path), std::make_pair(1, AUTH_SIGNED));
  // Against the built-in key the block is no signature, and there is no
  // "(signature)" either.
  KFileSetArchivePublicKey(nullptr, 0, nullptr, 0);
  EXPECT_EQ(Check(path), std::make_pair(0, AUTH_NO_SIGNATURE));
  EXPECT_EQ(KErrGetLastError(), 1244u);
  // Null status is allowed for an archive.
  UseStrongKey();
  HKARCHIVE archive = nullptr;
  ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(KFileAuthenticateArchive(archive, nullptr), 1);
  KFileCloseArchive(archive);
}

TEST_F(Auth, WeakSignatureStatuses) {
  const std::string signedPath = Make("weak.kar", "--signature-room 256");
  ASSERT_EQ(Sign(signedPath, "--weak weak.prv.blob"), 0);
  const auto [offset, size] = SignatureSpan(signedPath);
  ASSERT_EQ(size, 264u);
  const Bytes good = ReadBytes(signedPath);

  struct Case {
    const char *what;
    void (*damage)(Bytes &, uint32_t offset);
    uint32_t status;
  };
  const Case cases[] = {
      {"signed", [](Bytes &, uint32_t) {}, AUTH_SIGNED},
      {"key index 1", [](Bytes &b, uint32_t at) { b[at] = 1; }, AUTH_UNKNOWN_KEY},
      {"signature byte", [](Bytes &b, uint32_t at) { b[at + 100] ^= 1; }, AUTH_BAD_SIGNATURE},
      {"unexamined word", [](Bytes &b, uint32_t at) { b[at + 4] = 9; }, AUTH_SIGNED},
      {"a content byte", [](Bytes &b, uint32_t) { b[40] ^= 0x80; }, AUTH_BAD_SIGNATURE},
      // The header claims more archive than the file holds.
      {"archive size", [](Bytes &b, uint32_t) { b[8 + 3] = 0x40; }, AUTH_BAD_SIGNATURE},
  };
  for (const Case &c : cases) {
    Bytes bytes = good;
    c.damage(bytes, offset);
    WriteBytes(Path("case.kar"), bytes);
    auto [result, status] = Check(Path("case.kar"));
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(result, c.status == AUTH_SIGNED ? 1 : 0) << c.what;
  }

  // No key resource, or no provider: nothing can be verified.
  RegisterWeakKey(false);
  EXPECT_EQ(Check(signedPath), std::make_pair(0, AUTH_UNVERIFIABLE));
  RegisterWeakKey(true);
  ktest::SetEnv("KILN_CRYPTO_LIBRARY", "none");
  EXPECT_EQ(Check(signedPath), std::make_pair(0, AUTH_UNVERIFIABLE));
  ktest::UnsetEnv("KILN_CRYPTO_LIBRARY");
  EXPECT_EQ(Check(signedPath), std::make_pair(1, AUTH_SIGNED));
}

TEST_F(Auth, MalformedSignatureFiles) {
  // Exactly 8 bytes, and one stored compressed: malformed. No file: unsigned.
  EXPECT_EQ(Check(Make("unsigned.kar")), std::make_pair(0, AUTH_NO_SIGNATURE));
  WriteBytes(Path("(signature)"), Bytes(8, 0));
  std::string eight = Path("eight.kar");
  ASSERT_EQ(Tool(kKar, "create eight.kar a.txt (signature)"), 0);
  EXPECT_EQ(Check(eight), std::make_pair(0, AUTH_BAD_SIGNATURE));
  WriteBytes(Path("(signature)"), Bytes(264, 0));
  std::string packed = Path("packed.kar");
  ASSERT_EQ(Tool(kKar, "create packed.kar --compress zlib a.txt (signature)"), 0);
  EXPECT_EQ(Check(packed), std::make_pair(0, AUTH_BAD_SIGNATURE));
}

TEST_F(Auth, GroupsAndViews) {
  const std::string good = Make("g1.kar");
  ASSERT_EQ(Sign(good, "--strong strong.prv"), 0);
  const std::string plain = Make("g2.kar");
  HKARCHIVE a = nullptr, b = nullptr, group = nullptr, view = nullptr;
  ASSERT_TRUE(KFileOpenArchive(good.c_str(), 5, 0, &a));
  ASSERT_TRUE(KFileOpenArchive(plain.c_str(), 1, 0, &b));
  ASSERT_TRUE(KFileAddArchiveToGroup(&group, a));
  uint32_t status = 99;
  EXPECT_EQ(KFileAuthenticateArchive(group, &status), 1);
  EXPECT_EQ(status, AUTH_SIGNED);
  ASSERT_TRUE(KFileAddArchiveToGroup(&group, b));
  EXPECT_EQ(KFileAuthenticateArchive(group, &status), 0);
  EXPECT_EQ(status, AUTH_NO_SIGNATURE);
  EXPECT_EQ(KFileAuthenticateArchive(group, nullptr), 0);  // a group needs the status
  EXPECT_EQ(KErrGetLastError(), 87u);
  // A view is its base's.
  ASSERT_TRUE(KFileOpenArchiveFolder(a, "sub", 0, 0, &view));
  EXPECT_EQ(KFileAuthenticateArchive(view, &status), 1);
  EXPECT_EQ(status, AUTH_SIGNED);
  KFileCloseArchive(view);
  KFileCloseArchiveGroup(group);
  // Closed handles verify nothing.
  EXPECT_EQ(KFileAuthenticateArchive(a, &status), 0);
  EXPECT_EQ(status, AUTH_UNVERIFIABLE);
}

// Every byte changed in turn (a sample of them) stops each signature. With
// both, a damaged strong block leaves the weak signature to decide, so each
// scheme is checked on an archive of its own.
TEST_F(Auth, AnyChangedByteFails) {
  struct Scheme {
    const char *name;
    const char *create;
    const char *sign;
  } schemes[] = {{"strong", "", "--strong strong.prv"},
                 {"weak", "--signature-room 256", "--weak weak.prv.blob"}};
  for (const Scheme &scheme : schemes) {
    const std::string path = Make(std::string(scheme.name) + ".kar", scheme.create);
    ASSERT_EQ(Sign(path, scheme.sign), 0);
    ASSERT_EQ(Check(path), std::make_pair(1, AUTH_SIGNED));
    const Bytes good = ReadBytes(path);
    // The 4 bytes after the weak signature's key index are not examined.
    uint32_t unexamined = UINT32_MAX;
    if (*scheme.create) unexamined = SignatureSpan(path).first + 4;
    int opened = 0;
    for (size_t i = 0; i < good.size(); i += (i < 64 ? 1 : 13)) {
      if (i >= unexamined && i < unexamined + 4) continue;
      Bytes bytes = good;
      bytes[i] ^= 0x5A;
      WriteBytes(Path("flip.kar"), bytes);
      auto [result, status] = Check(Path("flip.kar"));
      if (result < 0) continue;  // damage the reader itself refuses
      ++opened;
      EXPECT_EQ(result, 0) << scheme.name << " byte " << i;
      EXPECT_NE(status, AUTH_SIGNED) << scheme.name << " byte " << i;
    }
    EXPECT_GT(opened, 50) << scheme.name;
  }
}

// The signed bytes: the archive with "(signature)" zeroed.
Bytes SignedBytes(const Bytes &file, uint32_t offset, uint32_t size) {
  Bytes data(file.begin(), file.begin() + Word(file, 8));
  std::fill(data.begin() + offset, data.begin() + offset + size, 0);
  return data;
}

TEST_F(Auth, OpensslAndProviderAgree) {
  // openssl signs; the library verifies.
  const std::string path = Make("ossl.kar", "--signature-room 256");
  const auto [offset, size] = SignatureSpan(path);
  Bytes file = ReadBytes(path);
  WriteBytes(Path("data.bin"), SignedBytes(file, offset, size));
  ASSERT_EQ(OpenSsl("openssl dgst -md5 -sign weak.pem -out sig.bin data.bin"), 0);
  Bytes signature = ReadBytes(Path("sig.bin"));
  ASSERT_EQ(signature.size(), 256u);
  std::reverse(signature.begin(), signature.end());
  std::copy(signature.begin(), signature.end(), file.begin() + offset + 8);
  WriteBytes(path, file);
  EXPECT_EQ(Check(path), std::make_pair(1, AUTH_SIGNED));

  // The library's provider signs; openssl verifies.
  const std::string mine = Make("mine.kar", "--signature-room 256");
  ASSERT_EQ(Sign(mine, "--weak weak.prv.blob"), 0);
  const auto [at, length] = SignatureSpan(mine);
  file = ReadBytes(mine);
  EXPECT_EQ(Word(file, at), 0u);
  signature.assign(file.begin() + at + 8, file.begin() + at + length);
  std::reverse(signature.begin(), signature.end());
  WriteBytes(Path("sig.bin"), signature);
  WriteBytes(Path("data.bin"), SignedBytes(file, at, length));
  EXPECT_EQ(OpenSsl("openssl dgst -md5 -verify weak.pub.pem -signature sig.bin data.bin"), 0);
  signature[0] ^= 1;
  WriteBytes(Path("sig.bin"), signature);
  EXPECT_NE(OpenSsl("openssl dgst -md5 -verify weak.pub.pem -signature sig.bin data.bin"), 0);
}

TEST_F(Auth, KeysAreSettings) {
  // The built-in key is the file the build was given.
  KFileSetArchivePublicKey(nullptr, 0, nullptr, 0);
  Bytes file = ReadBytes(KILN_TEST_ARCHIVE_KEY);
  uint8_t modulus[1024], exponent[8];
  uint32_t n = 0, e = 0;
  ASSERT_TRUE(KFileGetArchivePublicKey(modulus, &n, exponent, &e));
  ASSERT_EQ(n, 256u);
  ASSERT_EQ(e, 4u);
  EXPECT_TRUE(std::equal(modulus, modulus + 256, file.begin() + 12));
  EXPECT_TRUE(std::equal(exponent, exponent + 4, file.begin() + 12 + 256));
  EXPECT_EQ(KFileSetArchivePublicKey(modulus, 32, exponent, 4), 0);
  EXPECT_EQ(KFileSetArchivePublicKey(modulus, 256, exponent, 0), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST_F(Auth, ProviderRefusesBadBlobs) {
  KPLAT_CRYPT_FUNCTIONS crypt;
  void *binding = KPlatCryptLoad(&crypt);
  ASSERT_NE(binding, nullptr);
  KPLAT_HCRYPTPROV provider = 0;
  // A context of its own: no key container is left behind (Windows keeps named ones).
  ASSERT_TRUE(crypt.AcquireContext(&provider, nullptr, nullptr, KPLAT_PROV_RSA_FULL, 0));
  struct Case {
    const char *what;
    size_t at;
    uint8_t value;
    size_t length;
  } cases[] = {
      {"whole", 0, g_weakPublic[0], g_weakPublic.size()},
      {"cut short", 0, g_weakPublic[0], g_weakPublic.size() - 1},
      {"header only", 0, g_weakPublic[0], 20},
      {"private type", 0, KPLAT_PRIVATEKEYBLOB, g_weakPublic.size()},
      {"version", 1, 3, g_weakPublic.size()},
      {"magic", 8, 'X', g_weakPublic.size()},
      {"bit length 0", 13, 0, g_weakPublic.size()},
  };
  for (const Case &c : cases) {
    Bytes blob = g_weakPublic;
    blob[c.at] = c.value;
    KPLAT_HCRYPTKEY key = 0;
    const int ok = crypt.ImportKey(provider, blob.data(), static_cast<uint32_t>(c.length), 0, 0, &key);
    EXPECT_EQ(ok, c.length == g_weakPublic.size() && c.at == 0 && c.value == g_weakPublic[0]) << c.what;
    if (key) crypt.DestroyKey(key);
  }
  crypt.ReleaseContext(provider, 0);
  KPlatCryptUnload(binding);
}

}  // namespace
