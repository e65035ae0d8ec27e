// Debug logs: entries with time stamps and indentation, provisional
// entries, hex dumps, the creation flags, folders, the echo to the debugger
// and the leak reports at shutdown.
#include "KLog.h"

#include "DebugCapture.h"

#include "KErr.h"
#include "KOpt.h"
#include "KPlatBase.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

// "Debug Memory" is on in this program's registry (DebugMemoryOn.cpp), so
// leaks are reported.

namespace {


std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogTest : public testing::Test {
protected:
  void SetUp() override {
    KLogInitialize();
    folder = fs::path(testing::TempDir()) / ("kiln-log-" + std::to_string(ktest::ProcessId()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    KLogSetFolder(folder.string().c_str());
  }
  void TearDown() override {
    KLogSetFolder("");
    fs::remove_all(folder);
  }
  // Creates a log without time stamps.
  HKLOG Create(const char *name, uint32_t flags = KLOG_OPEN_NOW) {
    HKLOG log = 0;
    EXPECT_EQ(KLogCreate(name, flags, &log), 1);
    EXPECT_NE(log, 0u);
    KLogSetTimeStamps(log, 0);
    return log;
  }
  fs::path folder;
};

}  // namespace

TEST_F(LogTest, EntriesIndentationAndTimeStamps) {
  HKLOG log = Create("entries.log");
  KLogWrite(log, "first %d", 1);
  EXPECT_EQ(KLogSetIndent(log, 4), 0);
  KLogWrite(log, "indented");
  EXPECT_EQ(KLogAddIndent(log, 196), 4);
  KLogWrite(log, "deep");
  KLogSetIndent(log, -3);
  KLogWrite(log, "none");
  KLogSetTimeStamps(log, 1);
  KLogWrite(log, "stamped");
  KLogClose(log);
  std::string text = ReadFile(folder / "entries.log");
  std::string expected = "first 1\r\n    indented\r\n" + std::string(128, ' ') + "deep\r\nnone\r\n";
  ASSERT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(expected.size()),
                               std::regex("[0-9]{1,2}/[0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  stamped\r\n")))
      << text;
  // A closed handle and handle 0 do nothing.
  KLogWrite(log, "after close");
  KLogWrite(0, "nobody");
  EXPECT_EQ(KLogSetIndent(log, 1), 0);
  EXPECT_EQ(ReadFile(folder / "entries.log"), text);
}

TEST_F(LogTest, ProvisionalEntriesAreReplacedUntilARegularOne) {
  DebugCapture capture;
  uint32_t on = 1, off = 0;
  KOptSet(KOPT_LOG_TO_DEBUGGER, &on, 4);
  HKLOG log = Create("provisional.log");
  KLogWrite(log, "kept");
  KLogWriteProvisional(log, "50%%");
  KLogWriteProvisional(log, "75%%");
  EXPECT_EQ(capture.text, "kept\r\n");  // provisional entries are not echoed
  KLogWrite(log, "done");
  EXPECT_EQ(capture.text, "kept\r\n75%\r\ndone\r\n");
  KLogWriteProvisional(log, "pending");
  KLogClose(log);  // the write-out keeps it
  KOptSet(KOPT_LOG_TO_DEBUGGER, &off, 4);
  EXPECT_EQ(ReadFile(folder / "provisional.log"), "kept\r\n75%\r\ndone\r\npending\r\n");
}

TEST_F(LogTest, HexDumpRows) {
  HKLOG log = Create("dump.log");
  KLogDump(log, "ABCDEFGH", 8);
  const unsigned char bytes[10] = {0x00, 0x41, 0x7E, 0x7F, 0x80, 0xFF, 0x20, 0x0A, 0x61, 0x62};
  KLogSetIndent(log, 2);
  KLogDump(log, bytes, sizeof bytes);
  KLogClose(log);
  EXPECT_EQ(ReadFile(folder / "dump.log"),
            "0000: 41 42 43 44   45 46 47 48   ABCD EFGH\r\n"
            "  0000: 00 41 7e 7f   80 ff 20 0a    A~. .. .\r\n"
            "  0008: 61 62" + std::string(23, ' ') + "ab" + std::string(7, ' ') + "\r\n");
}

TEST_F(LogTest, ADumpLargerThanTheBufferKeepsEveryRow) {
  DebugCapture capture;
  uint32_t on = 1, off = 0;
  KOptSet(KOPT_LOG_TO_DEBUGGER, &on, 4);
  HKLOG log = Create("large-dump.log");
  std::string data(64000, 'z');
  data[63999] = 'q';
  KLogDump(log, data.data(), static_cast<uint32_t>(data.size()));
  KLogClose(log);
  KOptSet(KOPT_LOG_TO_DEBUGGER, &off, 4);
  std::string text = ReadFile(folder / "large-dump.log");
  const std::string row = "0000: 7a 7a 7a 7a   7a 7a 7a 7a   zzzz zzzz\r\n";
  EXPECT_EQ(text.size(), 8000 * row.size());
  EXPECT_EQ(text.rfind(row, 0), 0u);
  EXPECT_EQ(text.substr(text.size() - row.size()), "f9f8: 7a 7a 7a 7a   7a 7a 7a 71   zzzz zzzq\r\n");
  EXPECT_EQ(capture.text, text);  // each row echoed once
}

TEST_F(LogTest, DumpRowsGetTheTimeStampsWidthInBlanks) {
  HKLOG log = Create("stamped-dump.log");
  KLogSetTimeStamps(log, 1);
  KLogWrite(log, "x");
  KLogDump(log, "AB", 2);
  KLogClose(log);
  std::string text = ReadFile(folder / "stamped-dump.log");
  size_t stamp = text.find("x\r\n");
  ASSERT_NE(stamp, std::string::npos);
  // After the two bytes: their blank, six empty positions and the two group
  // gaps; after the characters six blanks and the gap after the fourth.
  EXPECT_EQ(text.substr(stamp + 3), std::string(stamp, ' ') + "0000: 41 42" + std::string(1 + 3 * 6 + 4, ' ') + "AB" +
                                        std::string(7, ' ') + "\r\n");
}

TEST_F(LogTest, CreationFlags) {
  // No file: creation succeeds, nothing is written anywhere.
  DebugCapture capture;
  uint32_t on = 1, off = 0;
  KOptSet(KOPT_LOG_TO_DEBUGGER, &on, 4);
  HKLOG none = Create("discarded.log", KLOG_NO_FILE | KLOG_OPEN_NOW);
  KLogWrite(none, "lost");
  KLogClose(none);
  KOptSet(KOPT_LOG_TO_DEBUGGER, &off, 4);
  EXPECT_FALSE(fs::exists(folder / "discarded.log"));
  EXPECT_EQ(capture.text, "");

  // Opened at the first write, in folders made on the way.
  // A name with a folder is used as it stands, not put into the log folder.
  std::string nested = (folder / "a" / "b" / "later.log").string();
  HKLOG later = Create(nested.c_str(), 0);
  EXPECT_FALSE(fs::exists(folder / "a"));
  KLogWrite(later, "now");
  KLogClose(later);
  EXPECT_EQ(ReadFile(folder / "a" / "b" / "later.log"), "now\r\n");

  // Append keeps what was there; without it the file is replaced.
  HKLOG append = Create(nested.c_str(), KLOG_OPEN_NOW | KLOG_APPEND);
  KLogWrite(append, "more");
  KLogClose(append);
  EXPECT_EQ(ReadFile(folder / "a" / "b" / "later.log"), "now\r\nmore\r\n");
  HKLOG replace = Create(nested.c_str());
  KLogClose(replace);
  EXPECT_EQ(ReadFile(folder / "a" / "b" / "later.log"), "");

  // Bad arguments.
  HKLOG handle = 5;
  EXPECT_EQ(KLogCreate("", 0, &handle), 0);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_EQ(KLogCreate(nullptr, 0, &handle), 0);
  EXPECT_EQ(KLogCreate("x.log", 0, nullptr), 0);
}

TEST_F(LogTest, AFolderThatCannotBeMadeSilencesTheLog) {
  { std::ofstream(folder / "blocker") << "a file"; }
  // Opened now: creation fails.
  HKLOG log = 0;
  std::string now = (folder / "blocker" / "sub" / "now.log").string();
  std::string later = (folder / "blocker" / "sub" / "later.log").string();
  EXPECT_EQ(KLogCreate(now.c_str(), KLOG_OPEN_NOW, &log), 0);
  EXPECT_EQ(log, 0u);
  // Opened later: creation succeeds, the first write fails and later ones do
  // nothing, even once the folder could be made.
  HKLOG quiet = Create(later.c_str(), 0);
  KLogWrite(quiet, "one");
  fs::remove(folder / "blocker");
  KLogWrite(quiet, "two");
  KLogClose(quiet);
  EXPECT_FALSE(fs::exists(folder / "blocker" / "sub" / "later.log"));
}

TEST_F(LogTest, FolderSetting) {
  char stored[300];
  // A folder without a separator at its end gets the platform's.
  KLogSetFolder("/tmp/logs");
  KLogGetFolder(stored, sizeof stored);
  EXPECT_EQ(std::string(stored), std::string("/tmp/logs") + ktest::kSeparator);
  KLogSetFolder("/tmp/logs/");
  KLogGetFolder(stored, sizeof stored);
  EXPECT_STREQ(stored, "/tmp/logs/");
  std::string longest(259, 'f');
  KLogSetFolder(longest.c_str());  // no room for the separator
  KLogGetFolder(stored, sizeof stored);
  EXPECT_EQ(std::string(stored), longest);
  KLogSetFolder("");
  KLogGetFolder(stored, sizeof stored);
  EXPECT_STREQ(stored, "");
}

TEST_F(LogTest, BuffersAreWrittenOutInLargePieces) {
  HKLOG log = Create("big.log");
  std::string line(1000, 'x');
  for (int i = 0; i < 40; ++i) KLogWrite(log, "%s", line.c_str());
  EXPECT_EQ(fs::file_size(folder / "big.log"), 0u);  // 40 KB stay in the buffer
  for (int i = 0; i < 10; ++i) KLogWrite(log, "%s", line.c_str());
  EXPECT_EQ(fs::file_size(folder / "big.log"), 50u * 1002);  // past 48 KB: written out
  KLogFlush(log);
  KLogClose(log);
  // An entry that does not fit into the room left is kept whole.
  HKLOG late = Create("late.log");
  for (int i = 0; i < 48; ++i) KLogWrite(late, "%s", line.c_str());
  std::string long_entry(20000, 'w');
  KLogWrite(late, "%s", long_entry.c_str());
  KLogClose(late);
  std::string late_text = ReadFile(folder / "late.log");
  EXPECT_EQ(late_text.size(), 48u * 1002 + 20002);
  EXPECT_TRUE(late_text.compare(48 * 1002, std::string::npos, long_entry + "\r\n") == 0);
  // An entry larger than the buffer is cut, never written past it.
  HKLOG huge = Create("huge.log");
  std::string text(70000, 'y');
  KLogWrite(huge, "%s", text.c_str());
  KLogClose(huge);
  std::string written = ReadFile(folder / "huge.log");
  EXPECT_EQ(written.size(), 65535u);
  EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
}

TEST_F(LogTest, ShutdownWritesOutAndReportsOpenLogs) {
  HKLOG log = Create("left-open.log");
  KLogWrite(log, "unsaved");
  DebugCapture capture;
  uint32_t on = 1;
  KOptSet(KOPT_REPORT_LEAKS_TO_DEBUGGER, &on, 4);
  KLogShutdown();
  EXPECT_FALSE(KLogIsInitialized());
  EXPECT_EQ(ReadFile(folder / "left-open.log"), "unsaved\r\n");
  EXPECT_EQ(capture.text, "Kiln Error : handle never released -- HKLOG (left-open.log)\n");
  KLogWrite(log, "after");  // not initialised: nothing happens
  KLogInitialize();
  KLogSetFolder(folder.string().c_str());
}
