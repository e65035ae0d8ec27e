// The zip reader against archives written by Python's zipfile and by the zip
// tool at test time: reads, seeks, look-ups, enumeration, and archives that
// are damaged in one field each.
#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "KMem.h"
#include "KZip.h"

namespace fs = std::filesystem;

namespace {

// The comma expression runs KMemInitialize while statics are initialised, so the heap is up before
// main and before the first KZip call in a test.
const bool kHeapStarted = (KMemInitialize(), true);

using Bytes = std::vector<uint8_t>;

// Stays empty when SetUp skips, and TearDown takes that as a sign that there is nothing to remove.
fs::path g_dir;

class ZipEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!ktest::HostShell()) GTEST_SKIP() << "the archives are written by python3 and zip, run by a POSIX shell";
    // The random suffix keeps two runs at the same time from writing into, or removing, each
    // other's directory.
    g_dir = fs::temp_directory_path() / ("kiln-zip-" + std::to_string(std::random_device{}()));
    fs::create_directories(g_dir);
    // The script is a file of the source tree, a host path as it stands.
    std::string command = std::string("python3 ") + ktest::ShellQuote(KZIP_TEST_SCRIPT) + " " +
                          ktest::ShellQuote(ktest::HostPath(g_dir.string()));
    // A fatal failure in an environment's SetUp keeps googletest from running the tests, so none
    // of them goes on without its archives.
    ASSERT_EQ(ktest::Shell(command), 0) << command;
  }
  void TearDown() override {
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
};
// Registered during static initialisation, ahead of the test run. Googletest takes ownership of
// the object and deletes it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new ZipEnvironment);

std::string PathOf(const std::string &name) { return (g_dir / name).string(); }

// An open archive that closes at the end of the scope.
struct Archive {
  // Null when the archive did not open. A test that closes the archive itself must set this to
  // null, or the destructor closes it again.
  ZipFileArchive *handle;
  explicit Archive(const std::string &name) : handle(KZipOpenArchive(PathOf(name).c_str())) {}
  ~Archive() {
    if (handle) KZipCloseArchive(handle);
  }
};

struct Stream {
  ZipFileStream *handle;
  // Without an archive the name is looked up across the open archives; with one, the entry found
  // must also belong to it. Declared after its Archive, a Stream is destroyed first and so closes
  // while the archive is still open.
  Stream(const char *name, ZipFileArchive *archive = nullptr) : handle(KZipOpenFile(name, archive)) {}
  ~Stream() {
    if (handle) KZipCloseFile(handle);
  }
};

// Copies the loaded bytes out before the library's buffer is given back. An empty result stands
// for a failed load as well as for an entry of no bytes.
Bytes Load(const char *name) {
  void *buffer = nullptr;
  uint32_t size = 0;
  if (!KZipLoadFile(name, &buffer, &size)) return {};
  Bytes out(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  KZipUnloadFile(buffer);
  return out;
}

// Reads the stream to its end in pieces of `piece` bytes; a final 0-byte
// read must succeed.
Bytes ReadAll(ZipFileStream *stream, uint32_t piece) {
  Bytes out;
  std::vector<uint8_t> chunk(piece);
  for (;;) {
    // Starts non-zero so that a read which leaves the count unset is not mistaken for the end of
    // the stream.
    uint32_t got = 0xDEAD;
    EXPECT_EQ(KZipReadFile(stream, chunk.data(), piece, &got), 1);
    if (got == 0) break;
    EXPECT_LE(got, piece);
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    // Stops at a little over 16 MiB, so a reader that keeps returning data without reaching an end
    // fails the comparison instead of hanging the test.
    if (out.size() > (1u << 24)) break;
  }
  return out;
}

std::vector<std::string> Names(ZipFileArchive *archive) {
  std::vector<std::string> names;
  // The callback captures nothing, so it can pass as a plain function pointer; the list reaches it
  // through the void pointer. The comma makes it return 1, which keeps the walk going.
  KZipEnumFiles(
      archive, [](const char *name, void *p) { return static_cast<std::vector<std::string> *>(p)->push_back(name), 1; },
      &names);
  return names;
}

// The text zipfile writes for the same seed (see make_zips.py).
Bytes Text(size_t n, uint32_t seed) {
  static const char *const words[] = {"archive", "entry", "stream", "deflate", "header", "name", "data", "zip"};
  std::string s;
  uint64_t x = seed;
  while (s.size() < n) {
    // Must stay in step with the script, number for number. With seed 1, x becomes 1103527590;
    // modulo 8 that is 6, "data", and modulo 7 it is 4, so a space follows. As x stays below 2^31,
    // the product fits in 64 bits.
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF;
    s += words[x % 8];
    s += x % 7 == 0 ? '\n' : ' ';
  }
  // The last word may run past n, so the text is cut to exactly n bytes.
  return Bytes(s.begin(), s.begin() + n);
}

TEST(ZipRead, EveryEntryReadsTheSameWholeAndInPieces) {
  Archive zip("mixed.zip");
  ASSERT_NE(zip.handle, nullptr);
  // Ties the content to a text made independently of the reader; the loop below only compares the
  // reader's whole loads with its own piecewise reads.
  EXPECT_EQ(Load("data\\text.txt"), Text(50000, 1));
  for (const std::string &name : Names(zip.handle)) {
    SCOPED_TRACE(name);
    Bytes whole = Load(name.c_str());
    // Pieces of 7 force many short reads, while 100000 asks for more than the 50000 bytes of the
    // text entry at once.
    for (uint32_t piece : {7u, 4096u, 100000u}) {
      Stream s(name.c_str(), zip.handle);
      ASSERT_NE(s.handle, nullptr);
      EXPECT_EQ(KZipGetFileSize(s.handle), whole.size());
      EXPECT_EQ(ReadAll(s.handle, piece), whole);
      EXPECT_EQ(KZipGetFilePointer(s.handle), whole.size());
    }
  }
  EXPECT_EQ(Load("empty.txt"), Bytes{});
}

TEST(ZipRead, SeeksForwardBackAndFromEachOrigin) {
  Archive zip("mixed.zip");
  ASSERT_NE(zip.handle, nullptr);
  for (const char *name : {"data\\text.txt", "data\\noise.bin", "data\\noise.z"}) {
    SCOPED_TRACE(name);
    Bytes whole = Load(name);
    ASSERT_FALSE(whole.empty());
    auto size = static_cast<uint32_t>(whole.size());
    Stream s(name);
    ASSERT_NE(s.handle, nullptr);
    Bytes piece(100);
    uint32_t got = 0;
    // The middle, then back to the start, then the middle again.
    for (uint32_t at : {size / 2, 0u, size / 2, size - 50}) {
      ASSERT_EQ(KZipSetFilePointer(s.handle, at, KZIP_FILE_BEGIN), 1);
      ASSERT_EQ(KZipReadFile(s.handle, piece.data(), 100, &got), 1);
      // For the 50000-byte text the positions are 25000, 0, 25000 and 49950; only the last has
      // fewer than 100 bytes left and gives 50.
      uint32_t expect = std::min(100u, size - at);
      ASSERT_EQ(got, expect);
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + got, whole.begin() + at));
      EXPECT_EQ(KZipGetFilePointer(s.handle), at + got);
    }
    // The last read ended at the end of the entry, so a move of 0 from the current position must
    // stay there.
    ASSERT_EQ(KZipSetFilePointer(s.handle, 0, KZIP_FILE_CURRENT), 1);
    EXPECT_EQ(KZipGetFilePointer(s.handle), size);
    // Offsets are passed unsigned but count as signed here: -10 goes in as 0xFFFFFFF6 and must
    // land 10 bytes before the end.
    ASSERT_EQ(KZipSetFilePointer(s.handle, static_cast<uint32_t>(-10), KZIP_FILE_END), 1);
    EXPECT_EQ(KZipGetFilePointer(s.handle), size - 10);
    // From size - 10, another 1000 back gives size - 1010; for the 50000-byte text that is 48990.
    ASSERT_EQ(KZipSetFilePointer(s.handle, static_cast<uint32_t>(-1000), KZIP_FILE_CURRENT), 1);
    ASSERT_EQ(KZipReadFile(s.handle, piece.data(), 100, &got), 1);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 100, whole.begin() + (size - 1010)));
    // Reading to the end after all that still gives the tail.
    ASSERT_EQ(KZipSetFilePointer(s.handle, 3, KZIP_FILE_BEGIN), 1);
    EXPECT_EQ(ReadAll(s.handle, 7), Bytes(whole.begin() + 3, whole.end()));
  }
}

TEST(ZipRead, ASeekPastTheEndBreaksTheStreamForGood) {
  Archive zip("mixed.zip");
  for (const char *name : {"data\\text.txt", "data\\noise.bin"}) {
    Stream s(name);
    ASSERT_NE(s.handle, nullptr);
    uint32_t size = KZipGetFileSize(s.handle);
    // The position just after the last byte is still valid; one further is refused.
    EXPECT_EQ(KZipSetFilePointer(s.handle, size, KZIP_FILE_BEGIN), 1);
    EXPECT_EQ(KZipSetFilePointer(s.handle, size + 1, KZIP_FILE_BEGIN), 0);
    uint8_t byte;
    uint32_t got = 99;
    // Even a seek to the start, valid on a healthy stream, is refused once the earlier one has
    // failed.
    EXPECT_EQ(KZipSetFilePointer(s.handle, 0, KZIP_FILE_BEGIN), 0);
    // The count starts at 99 to show that a failing read sets it to 0.
    EXPECT_EQ(KZipReadFile(s.handle, &byte, 1, &got), 0);
    EXPECT_EQ(got, 0u);
  }
}

TEST(ZipRead, DataDescriptorsCommentsAndATrailingP) {
  Archive descriptor("descriptor.zip"), comment("comment.zip"), endp("endp.zip");
  ASSERT_NE(descriptor.handle, nullptr);
  ASSERT_NE(comment.handle, nullptr);
  ASSERT_NE(endp.handle, nullptr);
  EXPECT_EQ(Load("d\\text.txt"), Text(30000, 5));
  EXPECT_EQ(Load("d\\raw.bin").size(), 777u);
  Stream s("d\\text.txt");
  EXPECT_EQ(ReadAll(s.handle, 7), Text(30000, 5));
  Bytes commented = Load("c.txt");
  EXPECT_EQ(std::string(commented.begin(), commented.end()), "commented");
  Bytes map = Load("MAP");
  EXPECT_EQ(std::string(map.begin(), map.end()), "the map");
}

TEST(ZipRead, AStoredZipInsideAZipOpensAsTheOuterOne) {
  Archive nested("nested.zip");
  ASSERT_NE(nested.handle, nullptr);
  // A stored inner archive keeps its own headers and end record readable inside the outer file.
  // The reader must settle on the outer directory, which lists just these two entries.
  EXPECT_EQ(Names(nested.handle), (std::vector<std::string>{"top.txt", "inner.zip"}));
  EXPECT_EQ(KZipFileExists("in\\one.txt"), 0);
  std::ifstream file(PathOf("inner.zip"), std::ios::binary);
  Bytes inner((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(Load("inner.zip"), inner);
}

TEST(ZipDirectory, NamesFoldCaseButNotSlashesAndTheFirstArchiveWins) {
  Archive first("mixed.zip"), second("second.zip");
  ASSERT_NE(first.handle, nullptr);
  ASSERT_NE(second.handle, nullptr);
  EXPECT_EQ(KZipFileExists("data\\a.txt"), 1);
  EXPECT_EQ(KZipFileExists("DATA\\A.TXT"), 1);
  EXPECT_EQ(KZipFileExists("docs\\readme.txt"), 1);
  // Only case is folded. A forward slash does not match the backslash in the entry's name, and a
  // name one letter short does not match either.
  EXPECT_EQ(KZipFileExists("data/a.txt"), 0);
  EXPECT_EQ(KZipFileExists("data\\a.tx"), 0);
  EXPECT_EQ(KZipOpenFile("data/a.txt", nullptr), nullptr);
  Bytes a = Load("data\\a.txt");
  EXPECT_EQ(std::string(a.begin(), a.end()), "first archive's a\n");
  // The look-up finds the first archive's entry, which the second does not own.
  EXPECT_EQ(KZipOpenFile("data\\a.txt", second.handle), nullptr);
  Stream own("data\\a.txt", first.handle), only2("data\\only2.txt", second.handle);
  EXPECT_NE(own.handle, nullptr);
  EXPECT_NE(only2.handle, nullptr);
  // Closing the first archive uncovers the second's entry.
  KZipCloseFile(own.handle);
  // Cleared so that the destructor does not close it a second time; the first archive's handle is
  // cleared below for the same reason.
  own.handle = nullptr;
  KZipCloseArchive(first.handle);
  first.handle = nullptr;
  a = Load("data\\a.txt");
  EXPECT_EQ(std::string(a.begin(), a.end()), "second archive's a\n");
  // The second archive has no such entry, so the name disappears with the first.
  EXPECT_EQ(KZipFileExists("data\\text.txt"), 0);
}

TEST(ZipDirectory, ThousandsOfEntriesAreAllFoundAndListedInOrder) {
  Archive many("many.zip");
  ASSERT_NE(many.handle, nullptr);
  std::vector<std::string> names = Names(many.handle);
  ASSERT_EQ(names.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    // The name is padded but the content is not: entry 42 is many\f00042.txt and holds "42".
    snprintf(name, sizeof name, "many\\f%05d.txt", i);
    ASSERT_EQ(names[i], name);
    Bytes data = Load(name);
    ASSERT_EQ(std::string(data.begin(), data.end()), std::to_string(i));
  }
  // The callback's 0 stops the walk.
  int calls = 0;
  // Returns 1 for the first four names and 0 at the fifth, so exactly five calls are made.
  KZipEnumFiles(many.handle, [](const char *, void *p) { return ++*static_cast<int *>(p) < 5 ? 1 : 0; }, &calls);
  EXPECT_EQ(calls, 5);
}

TEST(ZipDirectory, ClosingAnArchiveCutsOffItsOpenStreams) {
  // Raw handles instead of the scoped wrappers, because the archive has to close while both
  // streams are open, and the streams' own closing is checked afterwards.
  auto *archive = KZipOpenArchive(PathOf("mixed.zip").c_str());
  ASSERT_NE(archive, nullptr);
  ZipFileStream *deflated = KZipOpenFile("data\\text.txt", archive);
  ZipFileStream *stored = KZipOpenFile("data\\noise.bin", archive);
  ASSERT_NE(deflated, nullptr);
  ASSERT_NE(stored, nullptr);
  uint8_t buffer[64];
  uint32_t got = 0;
  // Leaves the deflated stream part-way through its data when the archive closes.
  ASSERT_EQ(KZipReadFile(deflated, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(KZipCloseArchive(archive), 1);
  for (ZipFileStream *s : {deflated, stored}) {
    EXPECT_EQ(KZipReadFile(s, buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(KZipSetFilePointer(s, 0, KZIP_FILE_BEGIN), 0);
    // All bits set is the size reported for a stream that has lost its archive. The handle itself
    // stays valid until KZipCloseFile, which must still succeed.
    EXPECT_EQ(KZipGetFileSize(s), 0xFFFFFFFFu);
    EXPECT_EQ(KZipCloseFile(s), 1);
  }
}

// The zip tool's own archives: deflated text, stored binaries, a streamed
// archive (data descriptors), all compared with the files they came from.
TEST(ZipTool, ArchivesOfTheZipToolReadBackAsTheirFiles) {
  fs::path tree = g_dir / "tree";
  fs::create_directories(tree / "sub");
  std::vector<std::pair<std::string, Bytes>> files = {
      {"sub/text.txt", Text(40000, 2)}, {"sub/bin.bin", Text(3000, 4)}, {"top.txt", Text(10, 6)}};
  // Each temporary ofstream closes at the end of its statement, so the files are complete on disk
  // before zip runs.
  for (auto &[name, data] : files) std::ofstream(tree / name, std::ios::binary).write(
      reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  std::string cd = "cd " + ktest::ShellQuote(ktest::HostPath(tree.string())) + " && ";
  // With -n .bin the tool stores files of that suffix without compressing them, so one archive
  // holds both kinds of entry.
  ASSERT_EQ(ktest::Shell(cd + "zip -q -r -n .bin ../tool.zip sub top.txt"), 0);
  // Writing into a pipe, zip cannot go back to fill in the sizes in a local header and puts them
  // in data descriptors after the data.
  ASSERT_EQ(ktest::Shell(cd + "zip -q -r - sub top.txt | cat > ../streamed.zip"), 0);
  for (const char *zipName : {"tool.zip", "streamed.zip"}) {
    SCOPED_TRACE(zipName);
    Archive zip(zipName);
    ASSERT_NE(zip.handle, nullptr);
    for (auto &[name, data] : files) {
      std::string inside = name;
      // The reader is asked with backslashes, so sub/text.txt is looked up as sub\text.txt.
      for (char &c : inside) c = c == '/' ? '\\' : c;
      EXPECT_EQ(Load(inside.c_str()), data) << inside;
      Stream s(inside.c_str(), zip.handle);
      EXPECT_EQ(ReadAll(s.handle, 7), data) << inside;
    }
  }
}

// Archives that must not open: a bad header anywhere makes the whole open fail.
TEST(ZipBadInput, DamagedArchivesDoNotOpenAndLeaveNothingBehind) {
  const char *const refused[] = {
      "bzip2.zip",            "longname.zip",           "bad-central-sig.zip",
      "bad-local-sig.zip",    "local-name-differs.zip", "multi-disk.zip",
      "entries-disagree.zip", "size-past-file.zip",     "local-offset-past-file.zip",
      "name-length-lies.zip", "local-name-length-lies.zip", "stored-sizes-differ.zip",
      "too-many-entries.zip", "directory-offset-lies.zip", "cut-in-end.zip",
      "cut-in-directory.zip", "signature-only.zip",     "empty-file.zip",
      "no-such-file.zip",
  };
  for (const char *name : refused) {
    EXPECT_EQ(KZipOpenArchive(PathOf(name).c_str()), nullptr) << name;
    // The sum is 0 only if none of the three names is found: a refused archive must not leave
    // entries behind in the look-up.
    EXPECT_EQ(KZipFileExists("s.txt") + KZipFileExists("ok.txt") + KZipFileExists("t.txt"), 0) << name;
  }
  Archive fits("name255.zip");
  EXPECT_NE(fits.handle, nullptr);
  // A name of 255 characters is still accepted and can be looked up at its full length.
  EXPECT_EQ(KZipFileExists(std::string(255, 'Y').c_str()), 1);
  EXPECT_EQ(KZipOpenArchive(nullptr), nullptr);
  EXPECT_EQ(KZipOpenArchive(std::string(300, 'p').c_str()), nullptr);
}

// Archives that open, with one deflated entry whose data is wrong: reading
// it fails cleanly, and the stored entry next to it still reads.
TEST(ZipBadInput, BadDeflateDataFailsTheReadsOfThatEntryOnly) {
  for (const char *name : {"deflate-cut.zip", "deflate-size-lies.zip", "deflate-short.zip", "deflate-corrupt.zip"}) {
    SCOPED_TRACE(name);
    Archive zip(name);
    ASSERT_NE(zip.handle, nullptr);
    void *buffer = reinterpret_cast<void *>(1);
    EXPECT_EQ(KZipLoadFile("t.txt", &buffer, nullptr), 0);
    // Opening succeeds although the data is bad; the damage shows only when the stream is read.
    Stream s("t.txt");
    ASSERT_NE(s.handle, nullptr);
    std::vector<uint8_t> chunk(4096);
    uint32_t got = 0;
    int ok = 1;
    // Some good pieces may come before the damage, so reading goes on until the first failure. The
    // limit of 64 reads, 262144 bytes at most, ends the loop if none comes.
    for (int i = 0; i < 64 && ok; ++i) ok = KZipReadFile(s.handle, chunk.data(), 4096, &got);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(got, 0u);
    // Once a read has failed, a later read of a single byte must fail too.
    EXPECT_EQ(KZipReadFile(s.handle, chunk.data(), 1, &got), 0);
    Bytes stored = Load("s.txt");
    EXPECT_EQ(std::string(stored.begin(), stored.end()), "stored bytes here");
  }
}

}  // namespace
