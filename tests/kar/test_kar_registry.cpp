// Tests of the archive registry: archives made in-process by kiln-kar's
// writer are opened, listed by priority, searched with locales, delete
// markers, disk files, views and groups, disabled and closed.
#include "KErr.h"
#include "KFile.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "kar_archive.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks which archive, view, group member or disk file a name resolves to. Each test writes small
// archives into a fresh temporary folder, opens them with chosen priorities and flags, then looks
// names up and judges the find code, the handle the name was found through and the last error.
// Open archives, search flags, locale and base directory are shared by the whole process, so the
// fixture sets them before a test and shuts the registry down after it. The heap is started while
// statics are initialised, ahead of the tests.
const bool kHeapStarted = (KMemInitialize(), true);

std::vector<uint8_t> Text(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class KarRegistry : public ::testing::Test {
 protected:
  // Search flags and locale outlive a test, and some tests below change them, so they go back to 0
  // here. The base directory makes relative names resolve in the test's own folder.
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-karreg");
    ASSERT_FALSE(dir_.empty());
    KFileSetSearchFlags(0);
    KFileSetLocale(0);
    KFileSetPlatform(0);
    ASSERT_TRUE(KFileSetBaseDirectory((dir_ + "/").c_str()));
  }
  // Several tests end with archives still open, so the shutdown comes before their files are
  // removed. The base directory is cleared too, or it would go on naming a deleted folder.
  void TearDown() override {
    KFileShutdown();
    KFileSetBaseDirectory("");
    fs::remove_all(dir_);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // An archive of (name, contents) files with the options given.
  std::string Make(const std::string &file, const std::vector<std::pair<std::string, std::string>> &files,
                   const KarFileOptions &options = {}, const KarArchiveOptions &archive = {}) const {
    KarWriter writer;
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    for (const auto &[name, text] : files) EXPECT_TRUE(writer.AddFile(name, Text(text), options, 0, &error)) << error;
    EXPECT_TRUE(writer.Write(Path(file), archive, nullptr, &error)) << error;
    return Path(file);
  }
  HKARCHIVE Open(const std::string &path, int32_t priority, uint32_t flags = 0) {
    HKARCHIVE archive = nullptr;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), priority, flags, &archive)) << KErrGetLastError();
    return archive;
  }
  // The archive or view a name is found through, or null.
  HKARCHIVE FoundThrough(const char *name, uint32_t flags = 0, HKARCHIVE scope = nullptr) {
    HKARCHIVE through = nullptr;
    KFileFileExistsIn(scope, name, flags, &through);
    return through;
  }
  std::string dir_;
};

// Opened in the order a, b, c with priorities 10, 5 and 10. All three hold who.txt, so c wins as
// the later of the two at 10; closing c uncovers a, and closing a uncovers b.
TEST_F(KarRegistry, HigherPriorityFirstAndNewestAmongEquals) {
  HKARCHIVE a = Open(Make("a.kar", {{"who.txt", "a"}}), 10);
  HKARCHIVE b = Open(Make("b.kar", {{"who.txt", "b"}, {"only-b.txt", "b"}}), 5);
  HKARCHIVE c = Open(Make("c.kar", {{"who.txt", "c"}}), 10);
  EXPECT_EQ(FoundThrough("who.txt"), c);
  EXPECT_EQ(FoundThrough("WHO.TXT"), c);
  EXPECT_EQ(FoundThrough("only-b.txt"), b);
  ASSERT_TRUE(KFileCloseArchive(c));
  EXPECT_EQ(FoundThrough("who.txt"), a);
  ASSERT_TRUE(KFileCloseArchive(a));
  EXPECT_EQ(FoundThrough("who.txt"), b);
  int32_t priority = 0;
  ASSERT_TRUE(KFileGetArchivePriority(b, &priority));
  EXPECT_EQ(priority, 5);
  char name[300];
  ASSERT_TRUE(KFileGetArchiveName(b, name, sizeof name));
  EXPECT_EQ(std::string(name), Path("b.kar"));
  // A closed handle is no handle.
  EXPECT_FALSE(KFileGetArchiveName(a, name, sizeof name));
  EXPECT_EQ(KErrGetLastError(), 6u);
  // The buffer still held b's path from the call above, so an empty string shows that a failed
  // query clears it.
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(KFileCloseArchive(a));
}

// At priority 2, top.kar hides two good files of low.kar at 1: one by a delete marker, the other
// by an entry written as not valid. Both times the search ends there instead of going on to
// low.kar, but the find code and last error differ.
TEST_F(KarRegistry, DeleteMarkersAndInvalidEntriesStopTheSearch) {
  KarWriter writer;
  std::string error;
  KarFileOptions invalid;
  invalid.valid = false;
  ASSERT_TRUE(writer.AddDeleteMarker("gone.txt", 0, 0, &error));
  ASSERT_TRUE(writer.AddFile("broken.txt", Text("x"), invalid, 0, &error));
  ASSERT_TRUE(writer.Write(Path("top.kar"), {}, nullptr, &error));
  Open(Make("low.kar", {{"gone.txt", "old"}, {"broken.txt", "fine"}}), 1);
  HKARCHIVE top = Open(Path("top.kar"), 2);

  // This call gives 0 for a deleted name just as for an absent one; KFileIsMarkedDeleted or the
  // FIND_DELETED code tells them apart.
  EXPECT_EQ(KFileFileExists("gone.txt"), 0);
  EXPECT_TRUE(KFileIsMarkedDeleted(nullptr, "gone.txt"));
  EXPECT_EQ(KFileFindFile(nullptr, "gone.txt", 0, nullptr, nullptr, nullptr, nullptr), FIND_DELETED);
  EXPECT_EQ(KErrGetLastError(), 2u);
  EXPECT_EQ(KFileFindFile(nullptr, "broken.txt", 0, nullptr, nullptr, nullptr, nullptr), FIND_NONE);
  EXPECT_EQ(KErrGetLastError(), 1006u);
  // Without the top archive the lower copies show again.
  ASSERT_TRUE(KFileEnableArchive(top, 0));
  EXPECT_EQ(KFileFileExists("gone.txt"), FIND_IN_ARCHIVE);
  EXPECT_FALSE(KFileIsMarkedDeleted(nullptr, "gone.txt"));
  EXPECT_EQ(KFileFileExists("broken.txt"), FIND_IN_ARCHIVE);
}

// Disabling nests: after the calls 0, 0, 1 the archive is still out of the search, and only the
// second 1 brings it back.
TEST_F(KarRegistry, DisableCountsAndClosingWhileReferenced) {
  HKARCHIVE a = Open(Make("a.kar", {{"f.txt", "1"}}), 0);
  ASSERT_TRUE(KFileEnableArchive(a, 0));
  ASSERT_TRUE(KFileEnableArchive(a, 0));
  ASSERT_TRUE(KFileEnableArchive(a, 1));
  EXPECT_EQ(FoundThrough("f.txt"), nullptr);
  ASSERT_TRUE(KFileEnableArchive(a, 1));
  EXPECT_EQ(FoundThrough("f.txt"), a);

  // A search result keeps the record (and its tables) after the close.
  ARCHIVEREC *owner = nullptr;
  BlockEntryEx *block = nullptr;
  // Asking for the owner hands the caller a reference to give back with KFileReleaseArchive. Once
  // the archive is closed, owner and block may be used only until that release, which is why it
  // comes last.
  ASSERT_EQ(KFileFindFile(nullptr, "f.txt", 0, &owner, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  ASSERT_TRUE(KFileCloseArchive(a));
  EXPECT_EQ(KFileFileExists("f.txt"), 0);
  EXPECT_EQ(block->disk.fileSize, 1u);
  EXPECT_STREQ(owner->name, Path("a.kar").c_str());
  KFileReleaseArchive(owner);
}

TEST_F(KarRegistry, DiskFilesAndTheDefaultSearchFlags) {
  std::ofstream(Path("loose.txt")) << "on disk";
  fs::create_directories(Path("sub"));
  std::ofstream(Path("sub/same.txt")) << "disk";
  // With no archive open the default flags look on the disk.
  EXPECT_EQ(KFileFileExists("loose.txt"), FIND_ON_DISK);
  char path[KFILE_PATH_SIZE];
  EXPECT_EQ(KFileFindFile(nullptr, "sub\\same.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, path), FIND_ON_DISK);
  EXPECT_EQ(std::string(path), Path("sub/same.txt"));
  EXPECT_EQ(KFileFileExists("sub"), 0);  // a folder is no file

  // An open archive changes what the default flags do: loose.txt is still in the base folder, but
  // a plain look-up no longer reports it.
  HKARCHIVE archive = Open(Make("a.kar", {{"data\\same.txt", "archived"}}), 0);
  EXPECT_EQ(KFileFileExists("loose.txt"), 0);
  // The base name in the base folder: only "sub/same.txt" is there, so the
  // archive's copy stands; once the base folder holds one, the disk wins.
  EXPECT_EQ(KFileFileExistsIn(nullptr, "data\\same.txt", 3, nullptr), FIND_IN_ARCHIVE);
  // Only the base name counts: "data\same.txt" is looked for as same.txt directly in the base
  // folder, so this file is enough although the disk has no data folder.
  std::ofstream(Path("same.txt")) << "disk";
  EXPECT_EQ(KFileFileExistsIn(nullptr, "data\\same.txt", 3, nullptr), FIND_ON_DISK);
  // Unless the archive, and every one before it, keeps the disk out.
  ASSERT_TRUE(KFileCloseArchive(archive));
  HKARCHIVE closed = Open(Path("a.kar"), 0, ARCHIVE_NO_DISK_FILES);
  EXPECT_EQ(KFileFileExistsIn(nullptr, "data\\same.txt", 3, nullptr), FIND_IN_ARCHIVE);
  // b.kar at 5 comes ahead of the barring archive at 0 and was opened without the flag. That is
  // enough to let the disk back in, though b.kar does not hold the name itself.
  Open(Make("b.kar", {{"other.txt", "b"}}), 5);
  EXPECT_EQ(KFileFileExistsIn(nullptr, "data\\same.txt", 3, nullptr), FIND_ON_DISK);
  // Stored search flags replace the default.
  KFileSetSearchFlags(0);
  EXPECT_EQ(KFileFileExists("data\\same.txt"), FIND_IN_ARCHIVE);
  KFileSetSearchFlags(SEARCH_DISK_BASENAME);
  EXPECT_EQ(KFileFileExists("data\\same.txt"), FIND_ON_DISK);
  // With an archive as the scope the search stays inside it, even though the stored flags allow
  // the disk and same.txt is still there.
  EXPECT_EQ(KFileFileExistsIn(closed, "data\\same.txt", 0, nullptr), FIND_IN_ARCHIVE);
}

// Folder and file are created in mixed case and asked for in other spellings. The path handed back
// has the disk's spelling, which a case-sensitive file system needs to open the file.
TEST_F(KarRegistry, DiskNamesMatchWhateverTheirCase) {
  fs::create_directories(Path("Data/Sub"));
  std::ofstream(Path("Data/Sub/File.TXT")) << "x";
  char path[KFILE_PATH_SIZE];
  ASSERT_EQ(KFileFindFile(nullptr, "data\\SUB\\file.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, path),
            FIND_ON_DISK);
  EXPECT_EQ(std::string(path), Path("Data/Sub/File.TXT"));
  EXPECT_EQ(KFileFindFile(nullptr, "data\\sub\\other.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, path),
            FIND_NONE);
  // The listings are kept: the same look-up again lists no folder.
  const uint32_t scans = KFileFolderScans();
  EXPECT_EQ(KFileFindFile(nullptr, "DATA\\sub\\FILE.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, path),
            FIND_ON_DISK);
  EXPECT_EQ(KFileFolderScans(), scans);
  // A folder that changed is listed again.
  std::ofstream(Path("Data/Sub/Other.Txt")) << "y";
  // The same name was missed above, so finding it now shows that a kept listing does not hide a
  // file added since.
  EXPECT_EQ(KFileFindFile(nullptr, "data\\sub\\other.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, path),
            FIND_ON_DISK);
  EXPECT_EQ(std::string(path), Path("Data/Sub/Other.Txt"));
  EXPECT_GT(KFileFolderScans(), scans);
  // Archives are found the same way.
  Make("Packs.KAR", {{"a", "1"}});
  HKARCHIVE archive = nullptr;
  EXPECT_TRUE(KFileOpenArchive("packs.kar", 0, 0, &archive)) << KErrGetLastError();
}

TEST_F(KarRegistry, FolderViewsAndGroups) {
  HKARCHIVE base = Open(Make("base.kar", {{"Data\\x.txt", "x"}, {"y.txt", "y"}}), 0);
  HKARCHIVE view = nullptr;
  ASSERT_TRUE(KFileOpenArchiveFolder(base, "Data", 3, 0, &view));
  ARCHIVEREC *owner = nullptr, *through = nullptr;
  // Two handles come back, each with a reference to release: owner is the archive holding the
  // data, through is the view the search went by, where "x.txt" stands for "Data\x.txt".
  ASSERT_EQ(KFileFindFile(view, "x.txt", 0, &owner, &through, nullptr, nullptr), FIND_IN_ARCHIVE);
  EXPECT_EQ(owner, base);
  EXPECT_EQ(through, view);
  KFileReleaseArchive(owner);
  KFileReleaseArchive(through);
  EXPECT_EQ(KFileFileExistsIn(view, "y.txt", 0, nullptr), 0);
  // The call gets &view, and view is used again at the end of the test, so a refused open must
  // leave the handle as it was.
  EXPECT_FALSE(KFileOpenArchiveFolder(base, "", 0, 0, &view));
  EXPECT_EQ(KErrGetLastError(), 87u);

  HKARCHIVE low = Open(Make("low.kar", {{"g.txt", "low"}}), 1);
  HKARCHIVE high = Open(Make("high.kar", {{"g.txt", "high"}}), 9);
  HKARCHIVE group = nullptr;
  // The group starts as null and the first add creates it. Low is added before high, yet high is
  // found below, so priority decides and not the order of adding.
  ASSERT_TRUE(KFileAddArchiveToGroup(&group, low));
  ASSERT_TRUE(KFileAddArchiveToGroup(&group, high));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(FoundThrough("g.txt", 0, group), high);
  EXPECT_EQ(FoundThrough("y.txt", 0, group), nullptr);  // the base is no member
  EXPECT_FALSE(KFileAddArchiveToGroup(&group, reinterpret_cast<HKARCHIVE>(&group)));
  EXPECT_EQ(KErrGetLastError(), 6u);
  ASSERT_TRUE(KFileCloseArchive(high));
  ASSERT_TRUE(KFileCloseArchive(low));
  // Closed members drop out of the group, but the group lives on: a search in it is valid and
  // finds nothing.
  EXPECT_EQ(KFileFindFile(group, "g.txt", 0, nullptr, nullptr, nullptr, nullptr), FIND_NONE);
  ASSERT_TRUE(KFileCloseArchiveGroup(group));
  // Closing the base leaves the view working on the tables it holds.
  ASSERT_TRUE(KFileCloseArchive(base));
  EXPECT_EQ(FoundThrough("x.txt"), view);
  ASSERT_TRUE(KFileCloseArchive(view));
}

// The two files share a name and differ in locale and length, 5 bytes against 6, so the block's
// size tells which one was chosen.
TEST_F(KarRegistry, LocalesAttributesAndStreamCipheredArchives) {
  KarWriter writer;
  std::string error;
  KarFileOptions german;
  german.locale = 0x407;
  ASSERT_TRUE(writer.AddFile("hello.txt", Text("hello"), {}, 0, &error));
  ASSERT_TRUE(writer.AddFile("hello.txt", Text("hallo!"), german, 0, &error));
  KarArchiveOptions options;
  options.streamKey = Text("key");
  options.prefix = std::vector<uint8_t>(100, 1);
  ASSERT_TRUE(writer.Write(Path("s.kar"), options, nullptr, &error));

  HKARCHIVE archive = nullptr;
  EXPECT_FALSE(KFileOpenArchive(Path("s.kar").c_str(), 0, 0, &archive));
  EXPECT_EQ(KErrGetLastError(), KERR_NOT_ARCHIVE);
  EXPECT_EQ(archive, nullptr);
  ASSERT_TRUE(KFileOpenArchiveWithKey("s.kar", 0, ARCHIVE_STREAM_CIPHER, &archive, "key", 3));  // below the base folder
  BlockEntryEx *block = nullptr;
  ASSERT_EQ(KFileFindFile(nullptr, "hello.txt", 0, nullptr, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  EXPECT_EQ(block->disk.fileSize, 5u);
  EXPECT_EQ(block->crc32, KarCrc32(Text("hello")));  // from "(attributes)"
  KFileSetLocale(0x407);
  EXPECT_EQ(KFileGetLocale(), 0x407);
  ASSERT_EQ(KFileFindFile(nullptr, "hello.txt", 0, nullptr, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  EXPECT_EQ(block->disk.fileSize, 6u);
  // No entry has locale 0x409, so the search falls back to the one written with default options, 5
  // bytes long.
  KFileSetLocale(0x409);
  ASSERT_EQ(KFileFindFile(nullptr, "hello.txt", 0, nullptr, nullptr, &block, nullptr), FIND_IN_ARCHIVE);
  EXPECT_EQ(block->disk.fileSize, 5u);
}

TEST_F(KarRegistry, NestedArchivesAreReadInPlace) {
  Make("inner.kar", {{"deep.txt", "inside"}});
  std::ifstream in(Path("inner.kar"), std::ios::binary);
  std::vector<uint8_t> inner((std::istreambuf_iterator<char>(in)), {});
  KarWriter writer;
  std::string error;
  KarFileOptions zlib;
  zlib.compressMask = 0x02;
  ASSERT_TRUE(writer.AddFile("pad.bin", std::vector<uint8_t>(777, 3), {}, 0, &error));
  ASSERT_TRUE(writer.AddFile("packs\\inner.kar", inner, {}, 0, &error));
  // The same bytes again, compressed. Reading in place needs the nested archive's bytes as they
  // are, so this copy is refused below.
  ASSERT_TRUE(writer.AddFile("packs\\packed.kar", inner, zlib, 0, &error));
  ASSERT_TRUE(writer.Write(Path("outer.kar"), {}, nullptr, &error));
  // With the loose copy gone, deep.txt can come only from the bytes inside outer.kar.
  fs::remove(Path("inner.kar"));

  HKARCHIVE outer = Open(Path("outer.kar"), 0);
  HKARCHIVE nested = nullptr;
  ASSERT_TRUE(KFileOpenNestedArchive(outer, "packs\\inner.kar", 5, 0, &nested)) << KErrGetLastError();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(FoundThrough("deep.txt"), nested);
  void *text = nullptr;
  uint32_t size = 0;
  // The comparison below needs a NUL after the six bytes, which the file itself lacks. This load
  // passes 1 where the later one, whose text is not compared, passes 0.
  ASSERT_TRUE(KFileLoadFileFrom(nested, "deep.txt", &text, &size, 1, 0, nullptr));
  EXPECT_STREQ(static_cast<char *>(text), "inside");
  KFileUnloadFile(text);
  char name[64];
  ASSERT_TRUE(KFileGetArchiveName(nested, name, sizeof name));
  EXPECT_STREQ(name, "packs\\inner.kar");
  // The next two opens fail but are given the same variable, so the good handle is kept apart for
  // the checks after them.
  const HKARCHIVE opened = nested;
  EXPECT_FALSE(KFileOpenNestedArchive(outer, "packs\\packed.kar", 5, 0, &nested));
  EXPECT_EQ(KErrGetLastError(), 1006u);
  EXPECT_FALSE(KFileOpenNestedArchive(outer, "pad.bin", 5, 0, &nested));
  EXPECT_EQ(KErrGetLastError(), KERR_NOT_ARCHIVE);
  // The outer archive closes first; the nested one keeps its stored file.
  ASSERT_TRUE(KFileCloseArchive(outer));
  EXPECT_EQ(FoundThrough("deep.txt"), opened);
  ASSERT_TRUE(KFileLoadFileFrom(opened, "deep.txt", &text, &size, 0, 0, nullptr));
  KFileUnloadFile(text);
  ASSERT_TRUE(KFileCloseArchive(opened));
  EXPECT_EQ(FoundThrough("deep.txt"), nullptr);
}

TEST_F(KarRegistry, OpenFailuresAndBaseDirectoryLimits) {
  // Starts as a non-null value, so the null check after the failed open proves that the call
  // clears the handle.
  HKARCHIVE archive = reinterpret_cast<HKARCHIVE>(1);
  EXPECT_FALSE(KFileOpenArchive("missing.kar", 0, 0, &archive));
  EXPECT_EQ(KErrGetLastError(), 2u);
  EXPECT_EQ(archive, nullptr);
  EXPECT_FALSE(KFileOpenArchive("", 0, 0, &archive));
  EXPECT_EQ(KErrGetLastError(), 87u);
  std::ofstream(Path("noise.kar")) << std::string(3000, 'n');
  EXPECT_FALSE(KFileOpenArchive(Path("noise.kar").c_str(), 0, 0, &archive));
  EXPECT_EQ(KErrGetLastError(), KERR_NOT_ARCHIVE);
  KarArchiveOptions embedded;
  embedded.prefix = std::vector<uint8_t>(600, 0);
  Make("e.kar", {{"f", "1"}}, {}, embedded);
  // The prefix moves the archive away from the start of the file. With this flag the open fails
  // for that reason; without it the archive is found, at 1024 and not straight after the 600
  // bytes.
  EXPECT_FALSE(KFileOpenArchive(Path("e.kar").c_str(), 0, ARCHIVE_HEADER_AT_START, &archive));
  EXPECT_EQ(KErrGetLastError(), KERR_NOT_ARCHIVE);
  ASSERT_TRUE(KFileOpenArchive(Path("e.kar").c_str(), 0, 0, &archive));
  EXPECT_EQ(archive->archiveStart, 1024u);

  // The folder, its separator and the NUL fit 260 bytes.
  const std::string long258 = "/" + std::string(257, 'd');
  EXPECT_TRUE(KFileSetBaseDirectory(long258.c_str()));
  EXPECT_FALSE(KFileSetBaseDirectory((long258 + "d").c_str()));
  EXPECT_EQ(KErrGetLastError(), 161u);
  // A separator already there is not added twice: 258 characters, the backslash and the NUL are
  // again 260.
  EXPECT_TRUE(KFileSetBaseDirectory((long258 + "\\").c_str()));
  char base[KFILE_PATH_SIZE];
  ASSERT_TRUE(KFileGetBaseDirectory(base, sizeof base));
  EXPECT_EQ(std::string(base), long258 + "/");
  // A name below it that no longer fits is simply not found.
  EXPECT_EQ(KFileFindFile(nullptr, "some-name.txt", SEARCH_DISK_PATH, nullptr, nullptr, nullptr, nullptr), 0);
  // Cleared, it becomes the executable's folder again.
  ASSERT_TRUE(KFileSetBaseDirectory(""));
  ASSERT_TRUE(KFileGetBaseDirectory(base, sizeof base));
  // Compared as paths, so doubled separators do not matter, while the one at the end does.
  EXPECT_EQ(fs::path(base), fs::path(std::string(KILN_TEST_BINARY_DIR) + "/tests/kar/"));
}

}  // namespace
