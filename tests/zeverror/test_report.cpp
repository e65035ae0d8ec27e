// Start-up and report assembly: the report file becomes the text, cut at its
// first NUL, the hardware block follows it, and every press of Send puts the
// user's description in front.
#include "FakeWindow.h"
#include "HardwareBlock.h"
#include "Machine.h"

#include "ZevError.h"

#include "KMem.h"
#include "KPlatBase.h"
#include "KStr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KMemInitialize();  // as the application's entry does first
    ResetFakeWindow();
    ZevRegisterResources();
    static std::atomic<int> serial;
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("zeverror-report-" + std::to_string(KPlatGetCurrentProcessId()) + "-" +
                                    std::to_string(++serial));
    std::filesystem::create_directories(folder);
    folder_ = folder.string();
  }
  void TearDown() override {
    if (ReportText) KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
    ReportLength = 0;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string WriteReport(const std::string &bytes) {
    std::string path = folder_ + "/crash report.txt";  // a blank inside the name is part of the path
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Text() const { return std::string(ReportText, ReportLength); }

  std::string folder_;
};

TEST_F(ReportTest, FileBecomesTextCutAtFirstNulWithHardwareBlockAppended) {
  struct Case {
    const char *name;
    std::string bytes;
    std::string kept;
  } cases[] = {
      {"empty", std::string(), std::string()},
      {"plain", "Exception 0xC0000005\r\nat 0x00401000\r\n", "Exception 0xC0000005\r\nat 0x00401000\r\n"},
      {"nul inside", std::string("before\0after", 12), "before"},
      {"high bytes", "\x80\x81\xff\r\n", "\x80\x81\xff\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadReport(WriteReport(c.bytes).c_str()));
    AppendHardwareInfo();
    ReportLength = KStrLen(ReportText);
    std::string text = Text();
    ASSERT_GE(text.size(), c.kept.size());
    EXPECT_EQ(text.substr(0, c.kept.size()), c.kept);
    ExpectHardwareBlock(text.substr(c.kept.size()));
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
  }
}

// A process held to one processor still reports the system's processors.
TEST_F(ReportTest, HardwareBlockDescribesTheSystemWhateverTheProcessMayRunOn) {
  ASSERT_TRUE(HoldToOneProcessor());
  ASSERT_TRUE(LoadReport(WriteReport("").c_str()));
  AppendHardwareInfo();
  ASSERT_TRUE(ReleaseProcessors());
  ExpectHardwareBlock(std::string(ReportText));
}

TEST_F(ReportTest, PathsThatDoNotOpenEndTheProgramWithoutAWindow) {
  std::string existing = WriteReport("report\r\n");
  std::string pipe = NonFilePath(folder_);
  g_fakeWindow.createResult = 1;
  std::vector<std::string> paths = {
      pipe,                    // a named pipe would wait for a writer for ever
      folder_ + "/missing.txt",
      "\"" + existing + "\"",  // the quotes stay part of the path
      folder_,                 // a folder is no report
      "",
  };
  if (PathsKeepTrailingBlanks()) paths.push_back(existing + " ");  // so does a trailing blank
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ZevWinMain(nullptr, nullptr, path.c_str(), ZEV_SW_SHOWDEFAULT), 0);
    EXPECT_EQ(g_fakeWindow.createCalls, 0);
    EXPECT_EQ(ReportText, nullptr);
  }
  // The same file named exactly opens the window.
  EXPECT_EQ(ZevWinMain(nullptr, nullptr, existing.c_str(), ZEV_SW_SHOWDEFAULT), 0);
  EXPECT_EQ(g_fakeWindow.createCalls, 1);
  EXPECT_EQ(g_fakeWindow.statusText, "Press Send to Send");
}

TEST_F(ReportTest, EachSendPutsTheNewestDescriptionFirst) {
  ASSERT_TRUE(LoadReport(WriteReport("game report\r\n").c_str()));
  g_fakeWindow.description = "first try";
  PrependDescription();
  EXPECT_EQ(g_fakeWindow.lastDescriptionMax, 2047);
  g_fakeWindow.description = "";
  PrependDescription();
  g_fakeWindow.description = "second try";
  PrependDescription();
  EXPECT_EQ(Text(),
            "Description:\r\nsecond try\r\n"
            "Description:\r\n\r\n"
            "Description:\r\nfirst try\r\n"
            "game report\r\n");
}

// The report is Windows-1252, so the typed description is too: one byte per
// character, '?' for what the code page lacks, cut at 2046 bytes.
TEST_F(ReportTest, DescriptionGoesOutAsWindows1252CutTo2046Bytes) {
  struct Case {
    const char *name;
    std::string typed;
    std::string kept;
  } cases[] = {
      {"ascii", std::string(3000, 'a'), std::string(2046, 'a')},
      {"exactly 2046", std::string(2046, 'b'), std::string(2046, 'b')},
      {"latin letters", "caf\xc3\xa9 \xc3\x9f\xc3\xbf", "caf\xe9 \xdf\xff"},
      {"the 0x80-0x9f block", "5 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d \xc5\x92", "5 \x80 \x93q\x94 \x8c"},
      {"outside the code page", "\xc5\x91 \xe4\xb8\xad \xf0\x9f\x98\x80", "? ? ?"},
      {"overlong forms are no characters", "a\xc0\x80z\xc0\x8a\xe0\x81\x81", "a?z??"},
      {"a stray continuation byte", "a\x80z", "a?z"},
      {"a character at the edge takes one byte", std::string(2045, 'c') + "\xc3\xa9" + "d",
       std::string(2045, 'c') + "\xe9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ASSERT_TRUE(LoadReport(WriteReport("r").c_str()));
    g_fakeWindow.description = c.typed;
    PrependDescription();
    EXPECT_TRUE(Text() == "Description:\r\n" + c.kept + "\r\nr") << Text().substr(0, 80);
  }
}

// A line break typed into the description box reads back as CR LF, as the
// platform's multi-line edit holds it, and counts two bytes of the limit.
TEST_F(ReportTest, LineBreaksInTheDescriptionReadBackAsCrLf) {
  struct Case {
    const char *name;
    std::string typed;
    std::string kept;
  } cases[] = {
      {"typed breaks", "line one\nline two\n\nend", "line one\r\nline two\r\n\r\nend"},
      {"break first", "\nx", "\r\nx"},
      {"pasted CR LF stays", "a\r\nb", "a\r\nb"},
      {"break at the edge keeps only its CR", std::string(2045, 'g') + "\nh", std::string(2045, 'g') + "\r"},
      {"break just fits", std::string(2044, 'k') + "\nm", std::string(2044, 'k') + "\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadReport(WriteReport("r").c_str()));
    g_fakeWindow.description = c.typed;
    PrependDescription();
    EXPECT_EQ(Text(), "Description:\r\n" + c.kept + "\r\nr");
    KMemFree(ReportText, __FILE__, __LINE__, 0);
    ReportText = nullptr;
  }
}

TEST(AcceleratorTest, AltQuestionMarkAndAltSlashOpenTheAboutBox) {
  EXPECT_EQ(ZevTranslateAccelerator(IDA_MAIN, '?', true), IDM_ABOUT);
  EXPECT_EQ(ZevTranslateAccelerator(IDA_MAIN, '/', true), IDM_ABOUT);
  EXPECT_EQ(ZevTranslateAccelerator(IDA_MAIN, '?', false), 0);
  EXPECT_EQ(ZevTranslateAccelerator(IDA_MAIN, 'x', true), 0);
}

}  // namespace
