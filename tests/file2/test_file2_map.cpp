// Name resolution of the second file layer over real folder trees: the file
// map, the sub-directory rule, direct probes and the hand-over to the archive
// module.
#include "KFile2.h"
#include "KFile2Internal.h"

#include "KErr.h"
#include "KFile.h"
#include "KMem.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

class File2Map : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kiln_file2_map_" + std::to_string(ktest::ProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    KFile2SetBaseDirectory((root.string() + "/").c_str());
    KFile2SetSubDirectory("");
    KFile2SetAltDirectory("");
    KFile2UseFileMap(1);
    KFile2InvalidateFileMap();
  }
  void TearDown() override {
    KFile2InvalidateFileMap();
    fs::remove_all(root);
  }
  void Write(const std::string &relative, const std::string &text = "x") {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  struct Result {
    int ok;
    uint32_t type;
    std::string path;
  };
  Result Resolve(const char *name, uint32_t flags = 0) {
    char path[KFILE2_PATH_SIZE] = {};
    uint32_t type = 99;
    int ok = KFile2ResolveName(name, path, sizeof path, flags, &type, nullptr);
    return {ok, type, path};
  }
  // The path of a file under the root, in the platform's separators.
  std::string Disk(const std::string &relative) { return (root / fs::path(relative).make_preferred()).string(); }

  fs::path root;
};

struct Case {
  const char *name;
  uint32_t flags;
  int ok;
  uint32_t type;
  const char *path;  // relative to the root; null: the name itself
};

void Check(const Case &c, int ok, uint32_t type, const std::string &path, const std::string &expectedPath) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(ok, c.ok);
  if (!c.ok) return;
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(path, expectedPath);
}

TEST_F(File2Map, MapFindsLooseFilesBySubDirectoryRuleAndKind) {
  Write("Sound/Music.wav.bz");
  Write("x.txt");
  Write("w.txt.KAR");
  Write("Nested/Deep/a.txt");
  Write("Data/inner.txt");
  Write("Data/more/deep.txt");
  Write("Da/skip.txt");
  Write("Alt/alt.txt");
  KFile2SetSubDirectory("Data\\");
  KFile2SetAltDirectory((root / "Alt").string().c_str());

  const Case cases[] = {
      {"sound\\music.wav", 0, 1, KFILE2_TYPE_BZ, "Sound/Music.wav.bz"},
      {"sound/MUSIC.WAV", 0, 1, KFILE2_TYPE_BZ, "Sound/Music.wav.bz"},
      {"X.TXT", 0, 1, KFILE2_TYPE_DISK, "x.txt"},
      {"w.txt", 0, 1, KFILE2_TYPE_WRAPPER, "w.txt.KAR"},
      {"nested\\deep\\A.txt", 0, 1, KFILE2_TYPE_DISK, "Nested/Deep/a.txt"},
      // Mapped through the sub-directory root, without its name in front.
      {"inner.txt", 0, 1, KFILE2_TYPE_DISK, "Data/inner.txt"},
      {"more\\deep.txt", 0, 1, KFILE2_TYPE_DISK, "Data/more/deep.txt"},
      {"alt.txt", 0, 1, KFILE2_TYPE_DISK, "Alt/alt.txt"},
      // 'Data' and 'Da' are not descended into: the map does not hold these,
      // and the archive module's disk search answers for them.
      {"Data\\inner.txt", 0, 1, KFILE2_TYPE_KAR, nullptr},
      {"Da\\skip.txt", 0, 1, KFILE2_TYPE_KAR, nullptr},
      {"x.txt.bz", 0, 0, 0, nullptr},
      {"missing.txt", 0, 0, 0, nullptr},
      // The base name is looked up first with SEARCH_DISK_BASENAME.
      {"any\\path\\x.txt", SEARCH_DISK_BASENAME, 1, KFILE2_TYPE_DISK, "x.txt"},
  };
  for (const Case &c : cases) {
    Result r = Resolve(c.name, c.flags);
    Check(c, r.ok, r.type, r.path, c.path ? Disk(c.path) : std::string(c.name));
    if (!c.ok) {
      EXPECT_EQ(KErrGetLastError(), 2u) << c.name;
    }
  }
  // Root: x.txt, w.txt, Sound\Music.wav, Nested\Deep\a.txt, Alt\alt.txt;
  // sub-directory root: inner.txt, more\deep.txt; alternative root: alt.txt.
  EXPECT_EQ(KFile2MapCount(), 8u);
}

TEST_F(File2Map, FirstFileUnderAKeyWinsAndTheTableGrows) {
  Write("dup.txt", "plain");
  Write("dup.txt.bz", "packed");
  for (int i = 0; i < 400; ++i) Write("many/f" + std::to_string(i) + ".dat");
  Result r = Resolve("dup.txt");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.path, Disk(r.type == KFILE2_TYPE_BZ ? "dup.txt.bz" : "dup.txt"));
  EXPECT_EQ(KFile2MapCount(), 401u);
  EXPECT_GT(KFile2MapBuckets(), 4u);
  EXPECT_LE(KFile2MapBuckets(), 8192u);
  for (int i = 0; i < 400; i += 37) {
    const std::string name = "MANY\\F" + std::to_string(i) + ".DAT";
    EXPECT_EQ(Resolve(name.c_str()).path, Disk("many/f" + std::to_string(i) + ".dat"));
  }
}

TEST_F(File2Map, MapIsBuiltOnceUntilInvalidated) {
  Write("first.txt");
  ASSERT_EQ(Resolve("first.txt").type, KFILE2_TYPE_DISK);
  Write("later.txt");
  // Not in the map yet: only the archive module's disk search finds it.
  EXPECT_EQ(Resolve("later.txt").type, KFILE2_TYPE_KAR);
  KFile2InvalidateFileMap();
  EXPECT_EQ(Resolve("later.txt").type, KFILE2_TYPE_DISK);
  KFile2EmptyFileMap();
  EXPECT_EQ(Resolve("first.txt").type, KFILE2_TYPE_KAR);
  EXPECT_EQ(KFile2MapCount(), 0u);
}

TEST_F(File2Map, DriveLetterNamesAreProbedDirectly) {
  Write("C:/x.txt");
  Write("plain.txt");
  KFile2EmptyFileMap();
  EXPECT_EQ(Resolve("plain.txt").type, KFILE2_TYPE_KAR);
  Result r = Resolve("C:\\x.txt");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.type, KFILE2_TYPE_DISK);
  EXPECT_EQ(r.path, Disk("C:/x.txt"));
}

TEST_F(File2Map, DirectModeProbesInOrder) {
  Write("top.txt");
  Write("Data/In.txt");
  Write("Data/packed.wav.bz");
  Write("Data/w.txt.KAR");
  Write("Data/Sound/Fx.wav");
  Write("Alt/alt.txt");
  fs::create_directories(root / "Data/Folder.txt");
  KFile2SetSubDirectory("Data");
  KFile2SetAltDirectory("Alt");
  KFile2UseFileMap(0);

  const Case cases[] = {
      {"top.txt", 0, 1, KFILE2_TYPE_DISK, "top.txt"},
      {"some\\dir\\top.txt", 0, 1, KFILE2_TYPE_DISK, "top.txt"},
      {"in.TXT", 0, 1, KFILE2_TYPE_DISK, "Data/In.txt"},
      {"sound\\fx.wav", 0, 1, KFILE2_TYPE_DISK, "Data/Sound/Fx.wav"},
      {"packed.wav", 0, 1, KFILE2_TYPE_BZ, "Data/packed.wav.bz"},
      {"w.txt", 0, 1, KFILE2_TYPE_WRAPPER, "Data/w.txt.KAR"},
      {"alt.txt", 0, 1, KFILE2_TYPE_DISK, "Alt/alt.txt"},
      {"Folder.txt", 0, 0, 0, nullptr},
      {"nothing.txt", 0, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    Result r = Resolve(c.name, c.flags);
    Check(c, r.ok, r.type, r.path, c.path ? Disk(c.path) : std::string(c.name));
  }
  EXPECT_EQ(KFile2MapCount(), 0u);
}

TEST_F(File2Map, DirectModeFolderLikeTheFileStopsBeforeTheArchives) {
  // The archive module looks on the disk in a folder of its own that holds
  // both names as files; the layer's own probes see a folder for one of them.
  fs::path other = root / "other";
  Write("other/Folder.txt");
  Write("other/elsewhere.txt");
  fs::create_directories(root / "Folder.txt");
  KFile2UseFileMap(0);
  KFileSetBaseDirectory((other.string() + "/").c_str());
  EXPECT_EQ(Resolve("elsewhere.txt").type, KFILE2_TYPE_KAR);
  EXPECT_EQ(Resolve("Folder.txt").ok, 0);
  EXPECT_TRUE(KFile2FileExists("elsewhere.txt"));
  EXPECT_FALSE(KFile2FileExists("Folder.txt"));
}

// The layer offers no way back to the disk in the archive search, so this
// runs in a child process.
TEST_F(File2Map, ExcludedDiskLeavesOnlyTheMap) {
  Write("mapped.txt");
  EXPECT_EXIT(
      {
        KFile2ExcludeDiskFromArchives();
        const bool mapped = Resolve("mapped.txt").type == KFILE2_TYPE_DISK;
        KFile2EmptyFileMap();
        const bool gone = Resolve("mapped.txt").ok == 0;
        exit(mapped && gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
