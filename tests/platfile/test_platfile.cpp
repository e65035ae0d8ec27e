// Tests of the platform's file interface against real files in a scratch
// folder: what each disposition does and reports, transfers at the pointer
// and at offsets, sizes, attributes, times, folders and direct transfers.
#include "KPlatBase.h"
#include "KPlatFile.h"
#include "KPlatMem.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch folder of its own, held in dir_ from SetUp to TearDown. The helpers
// write and read through standard streams rather than the KPlat calls, so the results of the
// interface under test are judged from outside it.
class PlatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-platfile");
    ASSERT_FALSE(dir_.empty());
  }
  // Owner rights on the folder come back first, as a folder without them could not be emptied. The
  // error_code overloads report instead of throwing, so a failed cleanup does not fail the test.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the caller goes on. An existing file is overwritten.
  void WriteText(const std::string &name, const std::string &text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file; where absence
  // matters, ask fs::exists.
  std::string ReadText(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// One row of the disposition table: the state before the open, and the result, last error and
// content expected after it.
struct DispositionCase {
  uint32_t disposition;
  bool exists;
  bool opens;
  // Checked after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file
  // and still report ALREADY_EXISTS.
  uint32_t lastError;
  const char *contentAfter;  // null: no file afterwards
};

// Runs the five dispositions, each against a missing and an existing file. For example,
// TRUNCATE_EXISTING on a file holding "old" opens with error 0 and leaves it empty, while on a
// missing name it fails and creates nothing.
TEST_F(PlatFile, DispositionsOpenCreateTruncateAndReport) {
  const DispositionCase cases[] = {
      {KPLAT_CREATE_NEW, false, true, 0, ""},
      {KPLAT_CREATE_NEW, true, false, KPLAT_ERROR_FILE_EXISTS, "old"},
      {KPLAT_CREATE_ALWAYS, false, true, 0, ""},
      {KPLAT_CREATE_ALWAYS, true, true, KPLAT_ERROR_ALREADY_EXISTS, ""},
      {KPLAT_OPEN_EXISTING, false, false, KPLAT_ERROR_FILE_NOT_FOUND, nullptr},
      {KPLAT_OPEN_EXISTING, true, true, 0, "old"},
      {KPLAT_OPEN_ALWAYS, false, true, 0, ""},
      {KPLAT_OPEN_ALWAYS, true, true, KPLAT_ERROR_ALREADY_EXISTS, "old"},
      {KPLAT_TRUNCATE_EXISTING, false, false, KPLAT_ERROR_FILE_NOT_FOUND, nullptr},
      {KPLAT_TRUNCATE_EXISTING, true, true, 0, ""},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // A fresh name for each row, f0 to f9, so no row finds a file left by an earlier one.
    std::string name = "f" + std::to_string(n++);
    if (c.exists) WriteText(name, "old");
    // A value no row expects, so the rows with error 0 pass only if the open itself resets the
    // last error.
    KPlatSetLastError(12345);
    KPLAT_FILE f = KPlatCreateFile(Path(name).c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE,
                                   KPLAT_FILE_SHARE_READ, c.disposition, KPLAT_FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(f != KPLAT_INVALID_FILE, c.opens);
    // Read before the close below, which could set a last error of its own.
    EXPECT_EQ(KPlatGetLastError(), c.lastError);
    if (f != KPLAT_INVALID_FILE) {
      EXPECT_TRUE(KPlatCloseFile(f));
    }
    // Null and "" differ here: null demands that no file exists, "" compares against empty
    // content.
    if (c.contentAfter) {
      EXPECT_EQ(ReadText(name), c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(Path(name)));
    }
  }
}

TEST_F(PlatFile, OpenFailuresCarryTheWindowsCodes) {
  fs::create_directory(Path("folder"));
  EXPECT_EQ(KPlatCreateFile(Path("folder").c_str(), KPLAT_GENERIC_READ, 0, KPLAT_OPEN_EXISTING, 0),
            KPLAT_INVALID_FILE);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ACCESS_DENIED);
  // The parent folder "no" is missing, which gives PATH_NOT_FOUND; a missing last component in an
  // existing folder gives FILE_NOT_FOUND instead.
  EXPECT_EQ(KPlatCreateFile(Path("no/such").c_str(), KPLAT_GENERIC_WRITE, 0, KPLAT_CREATE_ALWAYS, 0),
            KPLAT_INVALID_FILE);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_PATH_NOT_FOUND);
  // 99 is none of the dispositions, and is refused as a bad parameter.
  EXPECT_EQ(KPlatCreateFile(Path("x").c_str(), KPLAT_GENERIC_READ, 0, 99, 0), KPLAT_INVALID_FILE);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KPlatCreateFile(nullptr, KPLAT_GENERIC_READ, 0, KPLAT_OPEN_EXISTING, 0), KPLAT_INVALID_FILE);
  EXPECT_FALSE(KPlatCloseFile(KPLAT_INVALID_FILE));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_INVALID_HANDLE);
  uint64_t size = 0;
  EXPECT_FALSE(KPlatGetFileSize(KPLAT_INVALID_FILE, &size));
}

// Follows one file through both kinds of transfer. "hello world" fills bytes 0 to 10, "XY" lands
// at 20 and 21, so the size is 22 and bytes 11 to 19 are the gap.
TEST_F(PlatFile, TransfersAtThePointerAndAtOffsets) {
  KPLAT_FILE f = KPlatCreateFile(Path("t").c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, 0,
                                 KPLAT_CREATE_ALWAYS, 0);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  uint32_t moved = 0;
  ASSERT_TRUE(KPlatWriteFile(f, "hello world", 11, &moved));
  EXPECT_EQ(moved, 11u);
  uint64_t position = 0;
  // Moving by 0 from the current position changes nothing and serves to query the pointer.
  ASSERT_TRUE(KPlatSetFilePointer(f, 0, KPLAT_FILE_CURRENT, &position));
  EXPECT_EQ(position, 11u);

  // A write past the end leaves a zero-filled gap; the pointer stays.
  ASSERT_TRUE(KPlatWriteFileAt(f, "XY", 2, 20, &moved));
  ASSERT_TRUE(KPlatSetFilePointer(f, 0, KPLAT_FILE_CURRENT, &position));
  EXPECT_EQ(position, 11u);
  uint64_t size = 0;
  ASSERT_TRUE(KPlatGetFileSize(f, &size));
  EXPECT_EQ(size, 22u);

  char buffer[32] = {};
  // Asks for 32 bytes from offset 6, where 22 - 6 = 16 remain: 5 of "world", 9 zeros of the gap,
  // then "XY".
  ASSERT_TRUE(KPlatReadFileAt(f, buffer, 32, 6, &moved));
  EXPECT_EQ(moved, 16u);  // cut at the end of the file
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(std::string(buffer + 5, 9), std::string(9, '\0'));
  EXPECT_EQ(std::string(buffer + 14, 2), "XY");

  // At the end a read succeeds with nothing.
  ASSERT_TRUE(KPlatSetFilePointer(f, 0, KPLAT_FILE_END, &position));
  EXPECT_EQ(position, 22u);
  // Callers must recognise the end by the count of 0, since the return value reports success.
  ASSERT_TRUE(KPlatReadFile(f, buffer, 4, &moved));
  EXPECT_EQ(moved, 0u);

  // 16 back from the end at 22 is offset 6, the start of "world".
  ASSERT_TRUE(KPlatSetFilePointer(f, -16, KPLAT_FILE_END, &position));
  ASSERT_TRUE(KPlatReadFile(f, buffer, 5, &moved));
  EXPECT_EQ(std::string(buffer, moved), "world");

  // A target before byte 0 is refused from whichever origin it is reckoned: here -1, and below 22
  // - 100 = -78.
  EXPECT_FALSE(KPlatSetFilePointer(f, -1, KPLAT_FILE_BEGIN, nullptr));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_NEGATIVE_SEEK);
  EXPECT_FALSE(KPlatSetFilePointer(f, -100, KPLAT_FILE_END, nullptr));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(KPlatFlushFileBuffers(f));
  EXPECT_TRUE(KPlatCloseFile(f));
}

// KPlatSetEndOfFile takes the file pointer as the new size, so each call needs a seek first: 4
// cuts ten bytes to "0123", 6 then adds two zero bytes.
TEST_F(PlatFile, EndOfFileCutsAndGrows) {
  WriteText("e", "0123456789");
  // Shared, so that the file can be read beside the handle (Windows keeps
  // share modes; Linux takes them as advice).
  const uint32_t share = KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE;
  KPLAT_FILE f = KPlatCreateFile(Path("e").c_str(), KPLAT_GENERIC_WRITE, share, KPLAT_OPEN_EXISTING, 0);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  ASSERT_TRUE(KPlatSetFilePointer(f, 4, KPLAT_FILE_BEGIN, nullptr));
  ASSERT_TRUE(KPlatSetEndOfFile(f));
  EXPECT_EQ(ReadText("e"), "0123");
  ASSERT_TRUE(KPlatSetFilePointer(f, 6, KPLAT_FILE_BEGIN, nullptr));
  ASSERT_TRUE(KPlatSetEndOfFile(f));
  // The explicit length of 6 is needed, as a string built from the bare literal would end at the
  // first zero byte.
  EXPECT_EQ(ReadText("e"), std::string("0123\0\0", 6));
  // A read-only handle cannot write.
  KPLAT_FILE r = KPlatCreateFile(Path("e").c_str(), KPLAT_GENERIC_READ, share, KPLAT_OPEN_EXISTING, 0);
  ASSERT_NE(r, KPLAT_INVALID_FILE);
  EXPECT_FALSE(KPlatWriteFile(r, "z", 1, nullptr));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ACCESS_DENIED);
  KPlatCloseFile(r);
  KPlatCloseFile(f);
}

TEST_F(PlatFile, AttributesTimesAndFolders) {
  EXPECT_EQ(KPlatGetFileAttributes(Path("missing").c_str()), KPLAT_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_FILE_NOT_FOUND);
  // Here the folder "gone" is missing too, so the code differs from that of the missing file
  // above.
  EXPECT_EQ(KPlatGetFileAttributes(Path("gone/missing").c_str()), KPLAT_INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_PATH_NOT_FOUND);

  ASSERT_TRUE(KPlatCreateDirectory(Path("d").c_str()));
  EXPECT_FALSE(KPlatCreateDirectory(Path("d").c_str()));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(KPlatCreateDirectory(Path("x/y").c_str()));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_PATH_NOT_FOUND);
  // Mixed separators and a trailing slash are accepted, and the missing parents a and a/b are made
  // along the way.
  EXPECT_TRUE(KPlatCreateDirectoryTree(Path("a\\b/c/").c_str()));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  // An existing folder counts as success here, unlike with KPlatCreateDirectory; a plain file in
  // its place, tried below, does not.
  EXPECT_TRUE(KPlatCreateDirectoryTree(Path("a/b").c_str()));
  WriteText("plain", "abc");
  EXPECT_FALSE(KPlatCreateDirectoryTree(Path("plain").c_str()));
  EXPECT_TRUE(KPlatRemoveDirectory(Path("a/b/c").c_str()));
  EXPECT_FALSE(fs::exists(Path("a/b/c")));

  // The attribute checks compare the whole value, so an unexpected extra bit fails them as well.
  EXPECT_EQ(KPlatGetFileAttributes(Path("d").c_str()), KPLAT_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(KPlatGetFileAttributes(Path("plain").c_str()), KPLAT_FILE_ATTRIBUTE_ARCHIVE);
  // The leading dot alone is expected to make the file hidden; no attribute is set on it.
  WriteText(".hidden", "");
  EXPECT_EQ(KPlatGetFileAttributes(Path(".hidden").c_str()),
            KPLAT_FILE_ATTRIBUTE_HIDDEN | KPLAT_FILE_ATTRIBUTE_ARCHIVE);
  // Only READONLY is passed, yet ARCHIVE is still reported beside it.
  ASSERT_TRUE(KPlatSetFileAttributes(Path("plain").c_str(), KPLAT_FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(KPlatGetFileAttributes(Path("plain").c_str()),
            KPLAT_FILE_ATTRIBUTE_READONLY | KPLAT_FILE_ATTRIBUTE_ARCHIVE);
  // NORMAL takes the read-only mark off again, which the open for writing further down relies on.
  ASSERT_TRUE(KPlatSetFileAttributes(Path("plain").c_str(), KPLAT_FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(KPlatGetFileAttributes(Path("plain").c_str()), KPLAT_FILE_ATTRIBUTE_ARCHIVE);

  KPLAT_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(KPlatGetFileAttributesEx(Path("plain").c_str(), &data));
  EXPECT_EQ(data.size, 3u);

  // 2021-01-01 00:00:00 UTC as a FILETIME, and one 100 ns step later.
  const uint64_t when = 132539328000000000ull;
  KPLAT_FILE f = KPlatCreateFile(Path("plain").c_str(), KPLAT_GENERIC_WRITE, 0, KPLAT_OPEN_EXISTING, 0);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  // The two times differ by a single step, so swapped arguments or a coarser resolution would
  // show.
  uint64_t access = when + 1, write = when;
  // A null pointer leaves that time out of the call, here the creation time.
  ASSERT_TRUE(KPlatSetFileTime(f, nullptr, &access, &write));
  uint64_t gotAccess = 0, gotWrite = 0;
  ASSERT_TRUE(KPlatGetFileTime(f, nullptr, &gotAccess, &gotWrite));
  EXPECT_EQ(gotWrite, when);
  EXPECT_EQ(gotAccess, when + 1);
  // A zero keeps the time as it was.
  uint64_t zero = 0;
  ASSERT_TRUE(KPlatSetFileTime(f, nullptr, nullptr, &zero));
  ASSERT_TRUE(KPlatGetFileTime(f, nullptr, nullptr, &gotWrite));
  EXPECT_EQ(gotWrite, when);
  KPlatCloseFile(f);
  // Asked by path after the close, the write time must match what the handle reported.
  ASSERT_TRUE(KPlatGetFileAttributesEx(Path("plain").c_str(), &data));
  EXPECT_EQ(data.lastWriteTime, when);
}

TEST_F(PlatFile, FoldersListTheirEntries) {
  WriteText("one", "1");
  fs::create_directory(Path("two"));
  std::vector<std::string> names;
  // Captures nothing, so it converts to a plain function pointer; the vector travels through the
  // context argument. Returning 1 continues the walk.
  auto collect = [](const char *name, void *context) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(name);
    return 1;
  };
  ASSERT_TRUE(KPlatListFolder(dir_.c_str(), collect, &names));
  // Sorted because the test relies on no listing order; the dot entries are part of the listing
  // and sort first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "two"}));
  // A visitor that answers 0 stops the walk.
  size_t visits = 0;
  // The comma expression counts the visit and then yields 0. Stopping early still counts as
  // success for the listing call.
  ASSERT_TRUE(KPlatListFolder(dir_.c_str(), [](const char *, void *c) { return ++*static_cast<size_t *>(c), 0; },
                              &visits));
  EXPECT_EQ(visits, 1u);
  EXPECT_FALSE(KPlatListFolder(Path("none").c_str(), collect, &names));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_FILE_NOT_FOUND);
}

// The last argument of KPlatMoveFile decides about an existing target: 0 refuses and leaves both
// files as they were, 1 replaces it and the source name disappears.
TEST_F(PlatFile, MoveAndDelete) {
  WriteText("from", "1");
  WriteText("to", "2");
  EXPECT_FALSE(KPlatMoveFile(Path("from").c_str(), Path("to").c_str(), 0));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadText("to"), "2");
  EXPECT_TRUE(KPlatMoveFile(Path("from").c_str(), Path("to").c_str(), 1));
  EXPECT_EQ(ReadText("to"), "1");
  EXPECT_FALSE(fs::exists(Path("from")));
  EXPECT_TRUE(KPlatDeleteFile(Path("to").c_str()));
  EXPECT_FALSE(KPlatDeleteFile(Path("to").c_str()));
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatFile, WidePathsOpenTheUtf8Name) {
  // "Käse" in UTF-16, and a lone surrogate that no name can hold.
  const uint16_t name[] = {'K', 0xE4, 's', 'e', 0};
  std::u16string wide;
  // Widens byte by byte, which is right only for ASCII, so the scratch folder's path must be plain
  // ASCII.
  for (char c : dir_ + "/") wide.push_back(static_cast<char16_t>(c));
  for (const uint16_t *p = name; *p; ++p) wide.push_back(static_cast<char16_t>(*p));
  KPLAT_FILE f = KPlatCreateFileW(reinterpret_cast<const uint16_t *>(wide.c_str()), KPLAT_GENERIC_WRITE, 0,
                                  KPLAT_CREATE_NEW, 0);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  KPlatCloseFile(f);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / fs::path(u8"K\u00E4se")));
  const uint16_t broken[] = {'/', 't', 'm', 'p', '/', 0xD800, 'x', 0};
  EXPECT_EQ(KPlatCreateFileW(broken, KPLAT_GENERIC_WRITE, 0, KPLAT_CREATE_NEW, 0), KPLAT_INVALID_FILE);
  EXPECT_EQ(KPlatGetLastError(), KPLAT_ERROR_INVALID_NAME);
}

TEST_F(PlatFile, UnbufferedFilesTakeSectorAlignedTransfers) {
  // The file need not exist, but its folder must: the query below inside a missing folder answers
  // 0.
  uint32_t sector = KPlatGetSectorSize(Path("not-yet").c_str());
  ASSERT_NE(sector, 0u);
  // True for powers of two, such as 4096 & 4095 = 0. Zero would pass as well, hence the check
  // before it.
  EXPECT_EQ(sector & (sector - 1), 0u);
  EXPECT_EQ(KPlatGetSectorSize(Path("none/deeper").c_str()), 0u);

  KPLAT_FILE f = KPlatCreateFile(Path("u").c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, 0,
                                 KPLAT_CREATE_ALWAYS, KPLAT_FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  // Aligned memory from the page allocator, as the unbuffered unit uses.
  const size_t bytes = 2 * 65536;
  auto *memory = static_cast<uint8_t *>(KPlatAllocate(bytes, 0));
  ASSERT_NE(memory, nullptr);
  for (size_t i = 0; i < bytes; ++i) memory[i] = static_cast<uint8_t>(i * 7);
  uint32_t moved = 0;
  // Unbuffered transfers need the memory address, the length and the offset all at sector
  // multiples, so sizes here are counted in sectors.
  ASSERT_TRUE(KPlatWriteFileAt(f, memory, 2 * sector, 0, &moved));
  std::memset(memory, 0, bytes);
  // A read past the end comes back short with what the file holds.
  ASSERT_TRUE(KPlatReadFileAt(f, memory, 4 * sector, sector, &moved));
  EXPECT_EQ(moved, sector);
  EXPECT_EQ(memory[0], static_cast<uint8_t>(sector * 7));
  KPlatCloseFile(f);
  KPlatRelease(memory, bytes);
  EXPECT_EQ(fs::file_size(Path("u")), 2u * sector);
}

// The file lives only as long as its handle: the close removes it, with no delete call. The write
// also shows that the count pointer may be null.
TEST_F(PlatFile, DeleteOnCloseLeavesNoFile) {
  KPLAT_FILE f = KPlatCreateFile(Path("tmp").c_str(), KPLAT_GENERIC_READ | KPLAT_GENERIC_WRITE, 0,
                                 KPLAT_CREATE_NEW, KPLAT_FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(f, KPLAT_INVALID_FILE);
  EXPECT_TRUE(KPlatWriteFile(f, "abc", 3, nullptr));
  KPlatCloseFile(f);
  EXPECT_FALSE(fs::exists(Path("tmp")));
}

}  // namespace
