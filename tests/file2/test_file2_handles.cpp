// The file layer's handles over real files: ".bz" compressed loose files,
// plain files, per-file ".KAR" wrappers, archive holders with their
// listfiles, zip holders, whole-file loads and asynchronous reads.
#include "KFile2.h"
#include "KFile2Internal.h"

#include "KErr.h"
#include "KFile.h"
#include "KMd5.h"
#include "KMem.h"
#include "kar_archive.h"
#include "kar_loose.h"

#include "KCompInternal.h"
#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The comma operator runs KMemInitialize while statics are initialised, so the KMem heap is up
// before main starts the first test.
const bool kHeapStarted = (KMemInitialize(), true);

// Deterministic contents that do not repeat every 256 bytes: i * 7 alone would, but i / 251 shifts
// the sequence. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1, so data read from an offset
// that is wrong by 256 does not compare equal.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return data;
}

std::vector<uint8_t> Md5(const std::vector<uint8_t> &data) {
  KMD5_CONTEXT context;
  MD5Init(&context);
  MD5Update(&context, data.data(), static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> digest(16);
  MD5Final(&context, digest.data());
  return digest;
}

// Packs the data properly, then overwrites the first four bytes with claimedSize, low byte first,
// so a test can make the header disagree with the stream behind it. 20000 is 0x4E20 and is stored
// as 20 4E 00 00.
std::vector<uint8_t> BzImage(const std::vector<uint8_t> &data, uint32_t claimedSize) {
  std::vector<uint8_t> image;
  KarBuildBzImage(data, 6, &image);
  for (int i = 0; i < 4; ++i) image[i] = static_cast<uint8_t>(claimedSize >> (8 * i));
  return image;
}

class File2Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's folder.
    root = fs::temp_directory_path() / ("kiln_file2_handles_" + std::to_string(ktest::ProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed leaves its folder behind, and a stale file there could answer a
    // lookup.
    fs::remove_all(root);
    fs::create_directories(root);
    // These settings belong to the layer, not to the fixture, so each test sets them again. The
    // zip test turns the file map off for a while, and an ASSERT that fails in between returns
    // before turning it back on.
    KFile2SetBaseDirectory((root.string() + "/").c_str());
    KFile2SetSubDirectory("");
    KFile2UseFileMap(1);
    KFile2InvalidateFileMap();
  }
  void TearDown() override {
    // Shutdown serves the reads still queued, so it has to come before their files are deleted.
    KFile2Shutdown();
    fs::remove_all(root);
  }
  void Write(const std::string &relative, const std::vector<uint8_t> &bytes) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the map is invalidated.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // The map is built once and then reused; without this a file written after the first lookup
    // would not be in it.
    KFile2InvalidateFileMap();
  }
  // Must return void, since ASSERT_TRUE leaves a function with a plain return. A failure ends only
  // this helper, and the calling test goes on with its next line.
  void WriteKar(const std::string &relative, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files,
                bool listfile = true) {
    KarWriter writer;
    std::string error;
    for (const auto &[name, contents] : files) ASSERT_TRUE(writer.AddFile(name, contents, {}, 0, &error)) << error;
    KarArchiveOptions options;
    // With listfile false the writer adds no list of its own, which lets a test store its own
    // "(listfile)" entry.
    options.listfile = listfile;
    fs::create_directories((root / relative).parent_path());
    ASSERT_TRUE(writer.Write((root / relative).string(), options, {}, &error)) << error;
    KFile2InvalidateFileMap();
  }
  // Reads from the current position until a read fails or yields nothing, so callers rewind first
  // if they have moved. The last piece may be short: 3000 bytes in pieces of 7 are 428 full reads
  // and one of 4. An error looks like the end here and shows only when the caller compares the
  // result.
  std::vector<uint8_t> ReadAll(VFILE *file, uint32_t piece) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    uint32_t got = 0;
    while (KFile2Read(file, buffer.data(), piece, &got, nullptr) && got) out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    return out;
  }

  fs::path root;
};

TEST_F(File2Handles, CompressedLooseFileReadsSeeksAndKeepsItsDigest) {
  const std::vector<uint8_t> data = Pattern(20000);
  Write("Sound/Music.wav.bz", BzImage(data, 20000));
  VFILE *file = nullptr;
  // The lookup ignores case, takes either separator and adds the ".bz" itself.
  ASSERT_EQ(KFile2OpenFile("sound\\music.wav", &file), KFILE2_OPENED_BZ);
  char name[KFILE2_PATH_SIZE];
  KFile2GetName(file, name, sizeof name);
  // The handle keeps the name as it was asked for, not the spelling on disk or the ".bz" ending.
  EXPECT_STREQ(name, "sound\\music.wav");
  EXPECT_EQ(KFile2GetSize(file, nullptr), 20000u);
  uint8_t digest[16];
  ASSERT_EQ(KFile2GetMd5(file, digest), 1);
  // The digest is that of the unpacked bytes, not of the packed image.
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 16), Md5(data));

  EXPECT_EQ(ReadAll(file, 10), data);
  EXPECT_EQ(KFile2Seek(file, 0, nullptr, 2), 20000u);  // method 2 does not move
  EXPECT_EQ(KFile2Seek(file, 5, nullptr, 0), 5u);      // backwards: restart and skip
  uint8_t piece[10];
  uint32_t got = 0;
  ASSERT_TRUE(KFile2Read(file, piece, 10, &got, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(piece, piece + 10), std::vector<uint8_t>(data.begin() + 5, data.begin() + 15));
  // The read above moved the position from 5 to 15, so 9000 further on is 9015.
  EXPECT_EQ(KFile2Seek(file, 9000, nullptr, 1), 9015u);  // forward: skip
  ASSERT_TRUE(KFile2Read(file, piece, 10, &got, nullptr));
  EXPECT_EQ(piece[0], data[9015]);
  EXPECT_EQ(KFile2Seek(file, 30000, nullptr, 0), 0u);  // cannot skip that far
  KFile2Close(file);
}

TEST_F(File2Handles, BadCompressedLooseFilesFailCleanly) {
  const std::vector<uint8_t> data = Pattern(9000);
  std::vector<uint8_t> badMagic = BzImage(data, 9000);
  // Damages one header byte and leaves the stream intact, so only the header check can refuse it.
  badMagic[7] = '1';
  std::vector<uint8_t> truncated = BzImage(data, 9000);
  // The header survives whole and the loss is at the end of the stream, so opening works and
  // unpacking fails.
  truncated.resize(truncated.size() - 40);
  std::vector<uint8_t> shortHeader = BzImage(data, 9000);
  shortHeader.resize(20);
  std::vector<uint8_t> garbage = BzImage(data, 9000);
  // Starts at byte 30 to leave the header readable; every third byte after it is flipped.
  for (size_t i = 30; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
  // The cases fall into two groups. A bad or short header, or an absurd claimed size, is refused
  // at open. A claim that is one byte too high, or a damaged stream, goes unnoticed until the data
  // is unpacked, so those open and must fail on load.
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    bool opens;
  } cases[] = {
      {"magic", badMagic, false},
      {"short_header", shortHeader, false},
      {"claims_gigabytes", BzImage(data, 0x7FFF0000u), false},
      {"claims_more", BzImage(data, 9001), true},
      {"truncated", truncated, true},
      {"garbage", garbage, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write(std::string(c.name) + ".dat.bz", c.image);
    const std::string name = std::string(c.name) + ".dat";
    VFILE *file = nullptr;
    ASSERT_EQ(KFile2OpenFile(name.c_str(), &file) != 0, c.opens);
    // Cases refused at open end here; the load below is meant for those that open.
    if (!file) continue;
    KFile2Close(file);
    // Starts as a non-null value, so the null check below proves that the failed load cleared it.
    void *buffer = reinterpret_cast<void *>(1);
    uint32_t size = 1;
    EXPECT_EQ(KFile2LoadFileDefault(name.c_str(), &buffer, &size, 0, nullptr), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(KErrGetLastError(), KERR_FILE_CORRUPT);
  }
  // A header that claims less than the stream holds gives only what it claims.
  Write("claims_less.dat.bz", BzImage(data, 100));
  void *buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(KFile2LoadFileDefault("claims_less.dat", &buffer, &size, 4, nullptr), 1);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(memcmp(buffer, data.data(), 100), 0);
  // Four extra bytes were asked for, so the buffer runs to index 103 and the last of them must be
  // zero. The size stays 100 and does not count them.
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[103], 0);
  KFile2FreeFile(buffer);
}

TEST_F(File2Handles, PlainFileAndLoadWithExtraBytes) {
  const std::vector<uint8_t> data = Pattern(3000);
  Write("dir/plain.bin", data);
  VFILE *file = nullptr;
  ASSERT_EQ(KFile2OpenFile("DIR\\PLAIN.BIN", &file), KFILE2_OPENED_DISK);
  EXPECT_EQ(KFile2GetSize(file, nullptr), 3000u);
  // Unlike a compressed file, a plain one can seek from its end: 3000 - 10 = 2990.
  EXPECT_EQ(KFile2Seek(file, -10, nullptr, 2), 2990u);
  uint8_t digest[16];
  // A plain file carries no stored digest, so the call reports 0.
  EXPECT_EQ(KFile2GetMd5(file, digest), 0);
  // ReadAll starts at the current position, which the seek above left 10 bytes before the end.
  EXPECT_EQ(KFile2Seek(file, 0, nullptr, 0), 0u);
  EXPECT_EQ(ReadAll(file, 7), data);
  KFile2Close(file);

  void *buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(KFile2LoadFileDefault("dir\\plain.bin", &buffer, &size, 8, nullptr), 1);
  ASSERT_EQ(size, 3000u);
  EXPECT_EQ(memcmp(buffer, data.data(), 3000), 0);
  // The 8 extra bytes lie at 3000 to 3007, behind the reported size, and are zero.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t *>(buffer)[3000 + i], 0);
  KFile2FreeFile(buffer);
  EXPECT_EQ(KFile2LoadFileDefault("none.bin", &buffer, &size, 0, nullptr), 0);
}

TEST_F(File2Handles, PerFileWrapperAndKarHolder) {
  const std::vector<uint8_t> data = Pattern(5000);
  // The wrapper is an archive named after the one file it holds; the file is opened by its plain
  // name, without ".KAR".
  WriteKar("Data/w.txt.KAR", {{"w.txt", data}});
  VFILE *file = nullptr;
  ASSERT_EQ(KFile2OpenFile("data\\w.txt", &file), KFILE2_OPENED_KAR);
  EXPECT_EQ(KFile2GetSize(file, nullptr), 5000u);
  EXPECT_EQ(ReadAll(file, 999), data);
  KFile2Close(file);
  // The wrapper archive went with the handle: nothing is listed now.
  EXPECT_EQ(KFileFileExistsIn(nullptr, "w.txt", 0, nullptr), 0);

  WriteKar("pack.kar", {{"a.txt", data}});
  VARCHIVE *holder = nullptr;
  // Where the disk tells case apart the first spelling may miss, and then the real name is tried.
  // If the first succeeds, the second call is not made, so a single holder is opened.
  ASSERT_TRUE(KFile2OpenArchive((root / "pack.KAR").string().c_str(), 0, 0, &holder) ||
              KFile2OpenArchive((root / "pack.kar").string().c_str(), 0, 0, &holder));
  char name[KFILE2_PATH_SIZE] = {};
  EXPECT_EQ(KFile2GetArchiveName(holder, name, sizeof name), 1);
  EXPECT_NE(strstr(name, "pack"), nullptr);
  // The flag asks for the digest at open time, which GetMd5 below relies on.
  ASSERT_EQ(KFile2Open(holder, "A.TXT", KFILE2_FETCH_MD5, &file), KFILE2_OPENED_KAR);
  uint8_t digest[16];
  ASSERT_EQ(KFile2GetMd5(file, digest), 1);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 16), Md5(data));

  // An asynchronous read at offset 0 leaves the position where it was.
  uint8_t head[64];
  uint32_t got = 0;
  ASSERT_EQ(KFile2Seek(file, 100, nullptr, 0), 100u);
  // The first field is the file offset of the read; the handle brings its own and does not use the
  // position of the file.
  ASYNCHANDLE async{0, nullptr};
  ASSERT_TRUE(KFile2CreateAsync(&async));
  // A fresh handle counts as not done until a read given to it has been served.
  EXPECT_FALSE(KFile2IsAsyncDone(&async));
  ASSERT_TRUE(KFile2Read(file, head, sizeof head, &got, &async));
  ASSERT_TRUE(KFile2WaitAsync(&async));
  EXPECT_EQ(memcmp(head, data.data(), sizeof head), 0);
  // A seek by 0 from the current position moves nothing and just reports it.
  EXPECT_EQ(KFile2Seek(file, 0, nullptr, 1), 100u);
  ASSERT_TRUE(KFile2Read(file, head, 4, &got, nullptr));
  EXPECT_EQ(head[0], data[100]);
  KFile2Close(file);

  // An asynchronous whole-file load closes its file when served.
  KFile2ResetAsync(&async);
  void *buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(KFile2LoadFile(holder, "a.txt", &buffer, &size, 2, 0, &async), 1);
  // The load is only queued when the call returns 1; the buffer may be looked at after this wait
  // and not before.
  ASSERT_TRUE(KFile2WaitAsync(&async));
  EXPECT_EQ(memcmp(buffer, data.data(), data.size()), 0);
  KFile2FreeFile(buffer);
  KFile2DestroyAsync(&async);
  KFile2CloseArchive(holder);
}

TEST_F(File2Handles, ShutdownServesQueuedReadsAndTheWorkerStartsAgain) {
  const std::vector<uint8_t> data = Pattern(4000);
  Write("plain.bin", data);
  VFILE *file = nullptr;
  ASSERT_EQ(KFile2OpenFile("plain.bin", &file), KFILE2_OPENED_DISK);
  ASSERT_EQ(KFile2Seek(file, 50, nullptr, 0), 50u);
  // The offsets are out of order and none equals the file position of 50, so a read that used the
  // position would return the wrong bytes.
  ASYNCHANDLE reads[3] = {{3000, nullptr}, {10, nullptr}, {0, nullptr}};
  uint8_t out[3][100];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(KFile2CreateAsync(&reads[i]));
    ASSERT_TRUE(KFile2Read(file, out[i], 100, nullptr, &reads[i]));
  }
  // Called with two reads queued and nobody waiting: it has to serve both before it returns.
  KFile2Shutdown();
  for (int i = 0; i < 2; ++i) {
    // Asks without waiting, so a read that shutdown had dropped would show here.
    EXPECT_TRUE(KFile2IsAsyncDone(&reads[i]));
    EXPECT_EQ(memcmp(out[i], &data[reads[i].offset], 100), 0);
  }
  // The file stayed open across the shutdown; the next read starts the worker again.
  ASSERT_TRUE(KFile2CreateAsync(&reads[2]));
  ASSERT_TRUE(KFile2Read(file, out[2], 100, nullptr, &reads[2]));
  ASSERT_TRUE(KFile2WaitAsync(&reads[2]));
  EXPECT_EQ(memcmp(out[2], data.data(), 100), 0);
  // Three asynchronous reads later the position is still 50.
  EXPECT_EQ(KFile2Seek(file, 0, nullptr, 1), 50u);
  for (ASYNCHANDLE &read : reads) KFile2DestroyAsync(&read);
  KFile2Close(file);
}

TEST_F(File2Handles, NameTheArchiveModuleFindsOnDiskOpensWhileArchivesAreListed) {
  const std::vector<uint8_t> data = Pattern(300);
  WriteKar("any.kar", {{"inside.txt", data}});
  Write("loose.txt", data);
  VARCHIVE *holder = nullptr;
  ASSERT_TRUE(KFile2OpenArchive((root / "any.kar").string().c_str(), 0, 0, &holder));
  // Has to follow both writes, since they invalidate the map and the next lookup would then
  // rebuild it with loose.txt in it. An emptied map stays empty, so the name goes on to the
  // archive module.
  KFile2EmptyFileMap();
  VFILE *file = nullptr;
  // The file is loose on disk, yet the result is KAR: the value tells which module opened it, not
  // where the bytes lie.
  ASSERT_EQ(KFile2OpenFile("loose.txt", &file), KFILE2_OPENED_KAR);
  EXPECT_EQ(ReadAll(file, 64), data);
  KFile2Close(file);
  // No holder is given; the open archive is searched because it is listed.
  ASSERT_EQ(KFile2OpenFile("inside.txt", &file), KFILE2_OPENED_KAR);
  EXPECT_EQ(ReadAll(file, 64), data);
  KFile2Close(file);
  KFile2CloseArchive(holder);
}

TEST_F(File2Handles, ListfileLinesReachTheCallback) {
  const std::string longLine(300, 'L');
  // Each line tries one rule: ".md5" names are skipped in any case, empty lines are skipped, a
  // 300-character line is cut to 259, and a lone carriage return ends the name, so "b.txt" behind
  // it is dropped.
  const std::string listing = "a.txt\r\na.txt.md5\r\n\r\n" + longLine + "\nB.MD5\nc.txt\rb.txt";
  WriteKar("list.kar", {{"(listfile)", std::vector<uint8_t>(listing.begin(), listing.end())}}, false);
  VARCHIVE *holder = nullptr;
  ASSERT_TRUE(KFile2OpenArchive((root / "list.kar").string().c_str(), 0, 0, &holder));
  std::vector<std::string> seen;
  auto collect = [](const char *name, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(name);
    // A non-zero answer asks for the next name.
    return 1;
  };
  ASSERT_EQ(KFile2EnumFiles(holder, collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", longLine.substr(0, 259), "c.txt"}));
  // A zero answer ends the walk.
  seen.clear();
  auto first = [](const char *name, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(name);
    return 0;
  };
  KFile2EnumFiles(holder, first, &seen);
  EXPECT_EQ(seen, std::vector<std::string>{"a.txt"});
  KFile2CloseArchive(holder);
}

TEST_F(File2Handles, ZipHoldersByExtensionWithSidecarDigests) {
  const std::string zip = (root / "z.zip").string();
  const std::string script = "import zipfile,sys\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                             "z.writestr('dir/z.txt', b'zipped text '*50)\n"
                             "z.writestr('dir/z.txt.md5', bytes(range(16)))\n"
                             "z.close()\n";
  if (!ktest::HostShell()) GTEST_SKIP() << "the zip is made by python3, run by a POSIX shell";
  // The stream is a temporary, so the script is closed and complete before python3 reads it.
  std::ofstream(root / "make.py") << script;
  ASSERT_EQ(ktest::Shell("python3 " + ktest::ShellQuote(ktest::HostPath((root / "make.py").string())) + " " +
                         ktest::ShellQuote(ktest::HostPath(zip))),
            0);
  // The same bytes without an extension must open as a zip holder too.
  fs::copy_file(zip, root / "noext");
  for (const std::string &path : {zip, (root / "noext").string()}) {
    SCOPED_TRACE(path);
    VARCHIVE *holder = nullptr;
    ASSERT_TRUE(KFile2OpenArchive(path.c_str(), 0, 0, &holder));
    char name[32];
    // Zip holders give no archive name, while the KAR holder in the test above returns 1.
    EXPECT_EQ(KFile2GetArchiveName(holder, name, sizeof name), 0);
    VFILE *file = nullptr;
    ASSERT_EQ(KFile2Open(holder, "dir\\z.txt", KFILE2_FETCH_MD5, &file), KFILE2_OPENED_ZIP);
    uint8_t digest[16];
    ASSERT_EQ(KFile2GetMd5(file, digest), 1);
    // The digest comes from the "dir/z.txt.md5" entry, which holds the bytes 0 to 15, and is not
    // computed from the text.
    EXPECT_EQ(digest[15], 15);
    // "zipped text " has 12 characters, and 50 of them make 600.
    EXPECT_EQ(KFile2GetSize(file, nullptr), 600u);
    EXPECT_EQ(ReadAll(file, 7).size(), 600u);
    KFile2Close(file);
    // Without a holder only the direct probes look in the open zips.
    EXPECT_EQ(KFile2OpenFile("dir\\z.txt", &file), 0);
    KFile2UseFileMap(0);
    ASSERT_EQ(KFile2OpenFile("dir\\z.txt", &file), KFILE2_OPENED_ZIP);
    // Back on before the next round, whose lookup without a holder expects to find nothing.
    KFile2UseFileMap(1);
    KFile2Close(file);
    std::vector<std::string> seen;
    KFile2EnumFiles(
        holder,
        [](const char *entry, void *context) {
          static_cast<std::vector<std::string> *>(context)->push_back(entry);
          return 1;
        },
        &seen);
    // Here the ".md5" entry is listed, unlike in a listfile walk, and the slashes of the zip come
    // out as backslashes.
    EXPECT_EQ(seen, (std::vector<std::string>{"dir\\z.txt", "dir\\z.txt.md5"}));
    KFile2CloseArchive(holder);
  }
}

TEST_F(File2Handles, ToolWritesCompressedLooseFilesAndWrappers) {
  const std::vector<uint8_t> data = Pattern(70000);
  Write("in/song.ogg", data);
  Write("in/level.dat", data);
  if (!KILN_HAVE_BZIP2) GTEST_SKIP() << "this build has no libbz2, so the tool packs no bzip2 files";
  const std::string tool = std::string(KILN_TEST_BINARY_DIR) + "/tools/kiln-kar/" + ktest::ExeName("kiln-kar");
  ASSERT_EQ(ktest::Run({tool, "pack-bz", (root / "in/song.ogg").string()}).exitCode, 0);
  ASSERT_EQ(ktest::Run({tool, "wrap", (root / "in/level.dat").string()}).exitCode, 0);
  // A missing input must show in the exit code.
  EXPECT_NE(ktest::Run({tool, "wrap", (root / "in/absent").string()}).exitCode, 0);
  // With the originals gone, only the packed files can answer to these names.
  fs::remove(root / "in/song.ogg");
  fs::remove(root / "in/level.dat");
  // The tool and fs::remove changed the folder without going through Write, so the map has to be
  // dropped by hand.
  KFile2InvalidateFileMap();
  for (const char *name : {"in\\song.ogg", "in\\level.dat"}) {
    SCOPED_TRACE(name);
    void *buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(KFile2LoadFileDefault(name, &buffer, &size, 0, nullptr), 1);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(memcmp(buffer, data.data(), size), 0);
    KFile2FreeFile(buffer);
  }
  VFILE *file = nullptr;
  // The loads above would pass for any kind of file; the results here prove that one came from the
  // ".bz" and the other from the wrapper.
  EXPECT_EQ(KFile2OpenFile("in\\song.ogg", &file), KFILE2_OPENED_BZ);
  KFile2Close(file);
  EXPECT_EQ(KFile2OpenFile("in\\level.dat", &file), KFILE2_OPENED_KAR);
  KFile2Close(file);
}

}  // namespace
