// kiln-kar end to end: archives made with every storage choice come back
// byte for byte through extract, verify catches damage, and extract never
// writes outside its folder whatever the stored names say.
#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives the built command line tool as a child process and judges it by exit code, printed text
// and the files it leaves. The fixture gives each test its own scratch folder, writes the inputs
// there, runs the tool with that folder as its working folder and compares trees afterwards. The
// tests expect 0 for success, 1 when an archive opens but a file in it fails, and 2 for bad usage
// or a file that does not open as an archive.
const std::string kTool = std::string(KILN_TEST_BINARY_DIR) + "/tools/kiln-kar/" + ktest::ExeName("kiln-kar");

class KarTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-kartool");
    // A fatal failure here keeps the test body from running; with an empty dir_, Path("in") would
    // be "/in", at the root of the file system.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void WriteBytes(const std::string &name, const std::vector<uint8_t> &bytes) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    // Binary mode keeps Windows from widening the newlines in the text inputs. The temporary
    // stream closes at the end of the statement, so the bytes are on disk before the tool runs.
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::vector<uint8_t> ReadBytes(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the tool in the scratch folder; the exit code, or -1 for a crash.
  int Run(const std::string &arguments, std::string *output = nullptr) const {
    std::vector<std::string> argv{kTool};
    for (std::string &word : ktest::SplitWords(arguments)) argv.push_back(std::move(word));
    ktest::RunOptions options;
    options.folder = dir_;
    ktest::RunResult ran = ktest::Run(argv, options);
    if (output) *output = ran.out + ran.err;
    // Failing to start, ending by a signal and timing out all give -1, which no test expects as a
    // code.
    return ran.started && !ran.signal && !ran.timedOut ? ran.exitCode : -1;
  }
  // A folder of files whose sizes sit on and around sector boundaries, some
  // random, some that compress, one of 16-bit samples.
  void MakeInput(const std::string &folder) const {
    std::mt19937 random(7);
    // The last size needs several sectors even at the largest setting used: 70000 bytes are 65536
    // + 4464, or 136 sectors of 512 and a rest of 368.
    const size_t sizes[] = {0, 1, 3, 511, 512, 513, 4095, 4096, 4097, 70000};
    for (size_t size : sizes) {
      std::vector<uint8_t> noise(size), text(size);
      for (auto &b : noise) b = static_cast<uint8_t>(random());
      for (size_t i = 0; i < size; ++i) text[i] = "the quick brown fox\n"[i % 20];
      WriteBytes(folder + "/noise" + std::to_string(size) + ".bin", noise);
      WriteBytes(folder + "/deep/er/text" + std::to_string(size) + ".txt", text);
    }
  }
  void ExpectSameTree(const std::string &a, const std::string &b) const {
    size_t files = 0;
    for (auto &entry : fs::recursive_directory_iterator(Path(a))) {
      if (!entry.is_regular_file()) continue;
      std::string relative = fs::relative(entry.path(), Path(a)).string();
      EXPECT_EQ(ReadBytes(a + "/" + relative), ReadBytes(b + "/" + relative)) << relative;
      ++files;
    }
    // A missing file reads as empty, so losing an empty input would pass the comparison above. The
    // count catches that, and also extra files in b.
    size_t back = 0;
    for (auto &entry : fs::recursive_directory_iterator(Path(b))) back += entry.is_regular_file();
    EXPECT_EQ(back, files);
  }
  std::string dir_;
};

TEST_F(KarTool, EveryStorageChoiceComesBackByteForByte) {
  MakeInput("in");
  const char *choices[] = {
      "",
      "--encrypt",
      "--encrypt --key-adjusted",
      "--compress zlib",
      "--compress zlib --encrypt --key-adjusted --sector-size 512",
      "--compress bzip2 --encrypt",
      "--compress huffman --type 0",
      "--compress sparse,zlib --level 1",
      "--compress huffman+bzip2 --sector-size 65536",
      "--single-unit",
      "--single-unit --encrypt --key-adjusted",
      "--single-unit --compress zlib --encrypt",
      "--single-unit --compress bzip2 --key-adjusted",
      "--compress zlib --encrypt --hash-size 64 --attributes crc --no-listfile",
  };
  int n = 0;
  for (const char *choice : choices) {
    SCOPED_TRACE(choice);
    // Only the second declarator advances n, so both names share a number: a0.kar goes with out0.
    // A fresh folder each round keeps earlier output from hiding a file that was not extracted.
    std::string archive = "a" + std::to_string(n) + ".kar", out = "out" + std::to_string(n++);
    std::string output;
    ASSERT_EQ(Run("create " + archive + " " + choice + " in", &output), 0) << output;
    std::string names;
    if (std::string(choice).find("--no-listfile") != std::string::npos) {
      // Without a list the names are given.
      for (auto &entry : fs::recursive_directory_iterator(Path("in"))) {
        if (!entry.is_regular_file()) continue;
        std::string name = fs::relative(entry.path(), Path("in")).string();
        // Names are passed with backslashes: deep/er/text0.txt becomes deep\er\text0.txt.
        for (char &c : name) c = c == '/' ? '\\' : c;
        names += " '" + name + "'";
      }
    }
    ASSERT_EQ(Run("extract " + archive + " " + out + names, &output), 0) << output;
    ExpectSameTree("in", out);
    EXPECT_EQ(Run("verify " + archive, &output), 0) << output;
  }
}

TEST_F(KarTool, EmbeddedStreamCipheredAndLossyArchivesRead) {
  MakeInput("in");
  WriteBytes("head.bin", std::vector<uint8_t>(1000, 0x4B));
  WriteBytes("tail.bin", std::vector<uint8_t>(777, 0x1A));
  std::string output;
  // The read options must be repeated for list, extract and verify; they are empty when the
  // archive opens without a key.
  struct Case {
    std::string create, read;
    uint64_t archiveStart;
  };
  // The prefix is 1000 bytes in both cases that have one. Plain, the archive is expected at 1024,
  // the next multiple of 512; with a stream key it is expected at 4096.
  const Case cases[] = {
      {"--prefix head.bin --suffix tail.bin --compress zlib --encrypt", "", 1024},
      {"--stream-key secret --compress zlib", "--stream-key secret", 0},
      {"--prefix head.bin --stream-key-hex 00ff10 --encrypt --key-adjusted", "--stream-key-hex 00ff10", 4096},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.create);
    std::string archive = "e" + std::to_string(n) + ".kar", out = "eout" + std::to_string(n++);
    ASSERT_EQ(Run("create " + archive + " " + c.create + " in", &output), 0) << output;
    ASSERT_EQ(Run("list " + archive + " " + c.read, &output), 0) << output;
    // The comma ends the number, so 1024 cannot match the start of 10240.
    EXPECT_NE(output.find("archive at offset " + std::to_string(c.archiveStart) + ","), std::string::npos) << output;
    ASSERT_EQ(Run("extract " + archive + " " + out + " " + c.read, &output), 0) << output;
    ExpectSameTree("in", out);
    EXPECT_EQ(Run("verify " + archive + " " + c.read, &output), 0) << output;
    if (!c.read.empty()) {
      // Without the key the file is noise.
      EXPECT_EQ(Run("list " + archive, &output), 2);
      EXPECT_NE(output.find("not a KAR archive"), std::string::npos) << output;
    }
  }

  // A lossy method gives back different bytes, and the stored checksums
  // describe what the reader gets, so verify still passes.
  std::vector<uint8_t> samples(20000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3));
  WriteBytes("sound/wave.raw", samples);
  ASSERT_EQ(Run("create s.kar --compress adpcm-mono --level 4 sound", &output), 0) << output;
  EXPECT_EQ(Run("verify s.kar", &output), 0) << output;
  ASSERT_EQ(Run("extract s.kar sout", &output), 0) << output;
  // Only the length can be compared, since the contents may change.
  EXPECT_EQ(ReadBytes("sout/wave.raw").size(), samples.size());
}

TEST_F(KarTool, LocalesPlatformsAndDeleteMarkers) {
  WriteBytes("neutral.txt", {'n'});
  WriteBytes("german.txt", {'g'});
  WriteBytes("console.txt", {'c'});
  std::string output;
  // Options act in order on the entries after them, hence --locale 0 before console.txt and
  // --platform 0 before the marker. Three entries share one name and differ only in locale or
  // platform.
  ASSERT_EQ(Run("create l.kar --as greeting.txt neutral.txt --locale 0x407 --as greeting.txt german.txt "
                "--locale 0 --platform 2 --as greeting.txt console.txt --platform 0 --delete gone.txt",
                &output),
            0)
      << output;
  struct Case {
    const char *options;
    char expected;
  };
  // Locale 0x409 has no entry and falls back to the neutral one. When both options are given, the
  // platform match wins: 'c' comes out although 'g' has the right locale.
  const Case cases[] = {{"", 'n'}, {"--locale 0x407", 'g'}, {"--locale 0x409", 'n'}, {"--platform 2", 'c'},
                        {"--locale 0x407 --platform 2", 'c'}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    std::string out = "lout" + std::to_string(n++);
    ASSERT_EQ(Run(std::string("extract l.kar ") + out + " greeting.txt " + c.options, &output), 0) << output;
    EXPECT_EQ(ReadBytes(out + "/greeting.txt"), std::vector<uint8_t>{static_cast<uint8_t>(c.expected)});
  }
  ASSERT_EQ(Run("list l.kar", &output), 0);
  EXPECT_NE(output.find(" 407 "), std::string::npos) << output;
  // The marker extracts nothing and is no error; a name not there is one.
  EXPECT_EQ(Run("extract l.kar dout gone.txt", &output), 0) << output;
  EXPECT_FALSE(fs::exists(Path("dout/gone.txt")));
  EXPECT_EQ(Run("extract l.kar dout missing.txt", &output), 1);
  // Names differing only in case count as the same name, so x and X in one archive are refused.
  EXPECT_EQ(Run("create dup.kar --as x neutral.txt --as X german.txt", &output), 2);
}

TEST_F(KarTool, ExtractNeverWritesOutsideItsFolder) {
  WriteBytes("payload", {'p'});
  // Both slashes count as separators: sub\..\..\escaped7 enters sub, climbs back to the
  // destination and then leaves it. The ninth name would end up inside the folder, yet it must be
  // refused too. The tenth has no dots and escapes only through the link made below.
  const char *hostile[] = {
      "..\\escaped1", "../escaped2", "/tmp/escaped3", "\\escaped4", "C:\\escaped5", "C:escaped6",
      "sub\\..\\..\\escaped7", "sub/../../escaped8", "sub\\..\\inside9", "link\\escaped10",
  };
  std::string create = "create h.kar";
  for (const char *name : hostile) create += std::string(" --as '") + name + "' payload";
  // These two must still be extracted: a subfolder and a leading dot are acceptable.
  create += " --as 'sub\\ok.txt' payload --as './dot/ok2.txt' payload";
  std::string output;
  ASSERT_EQ(Run(create, &output), 0) << output;
  // A link that an earlier run (or someone) left in the destination.
  fs::create_directories(Path("box/dest"));
  std::error_code linked;
  // The link points at the parent of the destination, so a write through it would appear as
  // box/escaped10 and be counted below.
  fs::create_directory_symlink(Path("box"), Path("box/dest/link"), linked);
#ifdef _WIN32
  if (linked) GTEST_SKIP() << "this Windows makes no symbolic link without the privilege to: " << linked.message();
#endif
  ASSERT_FALSE(linked) << linked.message();
  // Refused names make the exit code 1 but do not stop the remaining files from being extracted.
  EXPECT_EQ(Run("extract h.kar box/dest", &output), 1);
  for (const char *name : hostile) EXPECT_NE(output.find(name), std::string::npos) << "not reported: " << name;
  EXPECT_EQ(ReadBytes("box/dest/sub/ok.txt"), std::vector<uint8_t>{'p'});
  EXPECT_EQ(ReadBytes("box/dest/dot/ok2.txt"), std::vector<uint8_t>{'p'});
  // Nothing but those two files (and the link) anywhere in the scratch tree.
  size_t files = 0;
  // The iterator does not follow directory links by default, so the link back to box is not walked
  // and nothing is counted twice.
  for (auto &entry : fs::recursive_directory_iterator(Path(""))) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 2u + 2u);  // h.kar, payload and the two extracted files
  // Rooted names would land outside the scratch tree, where the count above cannot see them.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_FALSE(fs::exists("/tmp/escaped" + std::to_string(i)));
#ifdef _WIN32
    EXPECT_FALSE(fs::exists("C:\\escaped" + std::to_string(i)));
    EXPECT_FALSE(fs::exists("\\escaped" + std::to_string(i)));
#endif
  }
}

TEST_F(KarTool, DamageAndBadUseGiveTheirExitCodes) {
  MakeInput("in");
  std::string output;
  ASSERT_EQ(Run("create d.kar --compress zlib in", &output), 0) << output;
  auto bytes = ReadBytes("d.kar");
  // A byte inside the first stored file's data: its sectors no longer match.
  bytes[600] ^= 0x55;
  WriteBytes("d.kar", bytes);
  // The archive still opens, so damage gives 1, not the 2 of an unreadable file.
  EXPECT_EQ(Run("verify d.kar", &output), 1);
  EXPECT_NE(output.find("FAILED"), std::string::npos) << output;

  WriteBytes("noise.kar", std::vector<uint8_t>(5000, 0x33));
  EXPECT_EQ(Run("list noise.kar", &output), 2);
  EXPECT_EQ(Run("list missing.kar", &output), 2);
  EXPECT_EQ(Run("frobnicate", &output), 2);
  // 1000 is not a power of two, unlike the 512 and 65536 accepted earlier.
  EXPECT_EQ(Run("create x.kar --sector-size 1000 in", &output), 2);
  EXPECT_EQ(Run("create x.kar --compress lzma in", &output), 2);
  EXPECT_EQ(Run("--help", &output), 0);
  EXPECT_NE(output.find("usage: kiln-kar create"), std::string::npos);
}

}  // namespace
