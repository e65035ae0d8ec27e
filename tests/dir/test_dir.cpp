// Folder listing over real folders in a temporary directory, in both name
// modes, with the paths the callers give: trailing separators, files, missing
// folders, roots and paths too long for the pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "KDir.h"
#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatFile.h"

namespace fs = std::filesystem;

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

class DirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    uint32_t utf8 = GetParam() ? 1 : 0;
    KOptSet(KOPT_UTF8, &utf8, sizeof utf8);
    root_ = fs::temp_directory_path() / ("kiln-dir-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "sub folder");
#ifdef _WIN32
    // Windows names are UTF-16: there both accented names are U+00E9.
    for (const wchar_t *name : {L"a.txt", L"B.bin", L".hidden", L"caf\u00E9.txt", L"latin\u00E9"})
      std::ofstream(root_ / name) << "x";
#else
    for (const char *name : {"a.txt", "B.bin", ".hidden", "caf\xC3\xA9.txt", "latin\xE9"})
      std::ofstream(root_ / name) << name;
#endif
  }
  void TearDown() override {
    uint32_t off = 0;
    KOptSet(KOPT_UTF8, &off, sizeof off);
    fs::remove_all(root_);
  }

  static std::multiset<std::string> List(const std::string &path) {
    std::multiset<std::string> names;
    KDirSearch *search = KDirOpen(path.c_str());
    EXPECT_NE(search, nullptr) << path;
    if (!search) return names;
    while (const char *name = KDirNext(search)) names.insert(name);
    EXPECT_EQ(KDirNext(search), nullptr);
    EXPECT_EQ(KDirNext(search), nullptr);
    KDirClose(search);
    return names;
  }

  fs::path root_;
};

TEST_P(DirTest, ListsEveryEntryOnceWithDotAndDotDot) {
  // A name that is not UTF-8 comes through unchanged as 8-bit text, and as
  // U+FFFD through the wide calls of the UTF-8 mode.
#ifdef _WIN32
  // On Windows every name is Unicode: UTF-8 in that mode, Windows-1252 else.
  std::string latin = GetParam() ? "latin\xC3\xA9" : "latin\xE9";
  std::string cafe = GetParam() ? "caf\xC3\xA9.txt" : "caf\xE9.txt";
#else
  std::string latin = GetParam() ? "latin\xEF\xBF\xBD" : "latin\xE9";
  std::string cafe = "caf\xC3\xA9.txt";
#endif
  std::multiset<std::string> expect = {".", "..", "a.txt", "B.bin", ".hidden", cafe, latin, "sub folder"};
  EXPECT_EQ(List(root_.string()), expect);
  EXPECT_EQ(List((root_ / "sub folder").string()), (std::multiset<std::string>{".", ".."}));
}

TEST_P(DirTest, TrailingSeparatorsNameTheSameFolder) {
  std::multiset<std::string> plain = List(root_.string());
  for (const char *tail : {"/", "//", "\\", "/\\/"}) EXPECT_EQ(List(root_.string() + tail), plain) << tail;
  // A root keeps its one separator.
  std::multiset<std::string> top = List("/");
  EXPECT_EQ(top.count("tmp") + top.count("usr"), 2u);
  EXPECT_EQ(List("//"), top);
}

TEST_P(DirTest, FilesMissingFoldersAndOverlongPathsGiveNull) {
  uint64_t before = 0;
  KMemGetStatistics(&before, nullptr, nullptr);
  EXPECT_EQ(KDirOpen((root_ / "a.txt").string().c_str()), nullptr);
  EXPECT_EQ(KDirOpen((root_ / "nothing").string().c_str()), nullptr);
  EXPECT_EQ(KDirOpen(""), nullptr);
  EXPECT_EQ(KDirOpen(nullptr), nullptr);
  // 257 characters still fit the pattern; 258 do not, even for a real folder.
  std::string deep = root_.string() + "/";
  deep += std::string(257 - deep.size(), 'd');
  fs::create_directories(deep);
  EXPECT_EQ(List(deep), (std::multiset<std::string>{".", ".."}));
  std::string longer = deep + "/";
  EXPECT_EQ(KDirOpen(longer.c_str()), nullptr);
  EXPECT_EQ(KErrGetLastError(), 206u);
  std::string far = root_.string() + "/" + std::string(250, 'f') + "/" + std::string(100, 'g');
#ifndef _WIN32
  // (Windows makes no folder past MAX_PATH through these calls: there only
  // the refusal of the long name is seen.)
  fs::create_directories(far);
#endif
  EXPECT_EQ(KDirOpen(far.c_str()), nullptr);
  uint64_t after = 0;
  KMemGetStatistics(&after, nullptr, nullptr);
  EXPECT_EQ(after, before);
  KDirClose(nullptr);
}

// The platform's search filters by its mask and says why it stopped.
TEST(PlatformFind, MasksFilterAndTheEndIsReported) {
  fs::path root = fs::temp_directory_path() / ("kiln-find-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "d.txt");
  for (const char *name : {"a.txt", "b.TXT", "c.bin"}) std::ofstream(root / name) << "12345";
  KPLAT_FIND_DATA data{};
  std::map<std::string, uint32_t> found;
  KPLAT_FIND find = KPlatFindFirstFile((root.string() + "\\*.txt").c_str(), &data);
  ASSERT_NE(find, KPLAT_INVALID_FIND);
  do found[data.name] = data.attributes | static_cast<uint32_t>(data.size << 16);
  while (KPlatFindNextFile(find, &data));
  EXPECT_EQ(KPlatGetLastError(), 18u);
  KPlatFindClose(find);
  EXPECT_EQ(found, (std::map<std::string, uint32_t>{{"a.txt", KPLAT_FILE_ATTRIBUTE_ARCHIVE | 5u << 16},
                                                    {"b.TXT", KPLAT_FILE_ATTRIBUTE_ARCHIVE | 5u << 16},
                                                    {"d.txt", KPLAT_FILE_ATTRIBUTE_DIRECTORY}}));
  EXPECT_EQ(KPlatFindFirstFile((root.string() + "/*.none").c_str(), &data), KPLAT_INVALID_FIND);
  EXPECT_EQ(KPlatGetLastError(), 2u);
  EXPECT_EQ(KPlatFindFirstFile((root.string() + "/missing/*").c_str(), &data), KPLAT_INVALID_FIND);
  EXPECT_EQ(KPlatGetLastError(), 3u);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(NameModes, DirTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Utf8" : "System"; });

}  // namespace
