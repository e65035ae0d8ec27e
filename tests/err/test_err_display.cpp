// The error display around its box, the error logs' text rules, the header
// and section writers, exception names, leak reports and the symbol services.
#include "DebugCapture.h"
#include "ErrChild.h"
#include "KilnTestRegex.h"

#include "KErr.h"
#include "KErrInternal.h"
#include "KMem.h"
#include "KOpt.h"
#include "KStr.h"
#include "KWnd.h"
#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatMem.h"
#include "KPlatMsgBox.h"

#include <regex>
#ifndef _WIN32
#include <poll.h>
#endif

using namespace errtest;

// The registry of this program has "Debug Memory" on (DebugMemoryOn.cpp),
// so leaks are reported.

namespace {

// Collects a report line by line. Writers call the sink once per line without a line break, so
// `lines.size()` counts lines and an empty line is an empty string. A line longer than 4095
// characters would be cut by the local buffer.
struct Lines {
  std::vector<std::string> lines;
  static void Sink(void *self, const char *format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(line, sizeof line, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    static_cast<Lines *>(self)->lines.push_back(line);
  }
  // Puts a "\n" after each line, the last one too, so a search for "\n\n" finds an empty line of
  // the report and a search for "text\n" finds the end of a line.
  std::string Joined() const {
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    return all;
  }
};

// What the last message box was asked to show. The strings are copies, so a test can look at them
// after the display has returned. `calls` counts boxes since the last `g_box = Box{}`, which is
// why tests reset it before they expect an exact number.
struct Box {
  std::string text, caption;
  uint32_t type = 0;
  int calls = 0;
  void *owner = nullptr;
};
Box g_box;
// Kept from one test to the next. Tests that need OK either set it or rely on it still being OK;
// the death tests change it only in their child process, so the parent's value survives them.
int g_boxAnswer = KPLAT_IDOK;

int RecordingBox(void *, void *owner, const char *text, const char *caption, uint32_t type) {
  g_box.owner = owner;
  g_box.text = text;
  g_box.caption = caption;
  g_box.type = type;
  ++g_box.calls;
  return g_boxAnswer;
}

void SetOption(uint32_t id, uint32_t value) { KOptSet(id, &value, 4); }

// Every display of this program is answered by RecordingBox and writes no
// files, unless a test turns them on.
struct Quiet : testing::Environment {
  // Runs before the first test. A "threadsafe" death test starts the program again for its child,
  // so this runs there too and the child's box is also answered by the hook.
  void SetUp() override {
    KMemInitialize();
    KPlatSetMessageBoxHook(RecordingBox, nullptr);
    SetOption(KOPT_NO_ERROR_FILES, 1);
  }
};
// The test framework takes ownership of the environment and deletes it, so nothing here may. As a
// global initializer it is registered before main runs the tests.
testing::Environment *const g_quiet = testing::AddGlobalTestEnvironment(new Quiet);

// Gives "" when there is no last log. Tests compare the value before and after an error to tell
// whether a new log was written.
std::string LastLogPath() {
  char path[260];
  return KErrGetLastLogPath(path, sizeof path) ? path : "";
}

}  // namespace

// --- the box and the answers ----------------------------------------------------------

TEST(ErrDisplayBox, RecoverableErrorAsksOkCancelAndKeepsRunning) {
  g_box = Box{};
  g_boxAnswer = KPLAT_IDOK;
  // The last two arguments are whether the error is recoverable (1) and the exit code used if the
  // program ends (9). A return of 1 means the caller goes on.
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "box.cpp", 4, "extra", 1, 9), 1);
  ASSERT_EQ(g_box.calls, 1);
  // The second button of an OK/Cancel box is Cancel, so pressing Enter without reading ends the
  // program instead of keeping it running.
  EXPECT_EQ(g_box.type, KPLAT_MB_OKCANCEL | KPLAT_MB_DEFBUTTON2 | KPLAT_MB_ICONEXCLAMATION | KPLAT_MB_TOPMOST |
                            KPLAT_MB_TASKMODAL | KPLAT_MB_SETFOREGROUND);
  EXPECT_EQ(g_box.caption, "test_err");
  EXPECT_NE(g_box.text.find("\n\nextra\n\nDo you wish to keep running anyway?\n\tOK:\tKeep running\n"),
            std::string::npos)
      << g_box.text;
  // The in-progress flag was cleared: the next error is shown again.
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "box.cpp", 5, nullptr, 1, 9), 1);
  EXPECT_EQ(g_box.calls, 2);
  EXPECT_EQ(KErrIsDisplaying(), 0);
}

TEST(ErrDisplayBox, TheVisibleMainWindowOwnsTheBox) {
  uintptr_t window = KWndCreateWindow("game", 320, 200);
  ASSERT_NE(window, 0u);
  KWndSetMainWindow(window);
  g_box = Box{};
  KErrDisplay(KERR_FILE_CORRUPT, "owner.cpp", 1, nullptr, 1, 1);
  EXPECT_EQ(g_box.owner, nullptr);  // not shown yet
  KWndShowWindow(window, 1);
  KErrDisplay(KERR_FILE_CORRUPT, "owner.cpp", 2, nullptr, 1, 1);
  EXPECT_EQ(g_box.owner, reinterpret_cast<void *>(window));
  // The main window is cleared before it is destroyed, so that a box in a later test isn't given a
  // window that no longer exists as its owner.
  KWndSetMainWindow(0);
  KWndDestroyWindow(window);
}

TEST(ErrDisplayBoxDeathTest, CancelTerminatesWithTheExitCode) {
  // The child starts as a new process and runs this test again up to the statement, instead of
  // forking from a process that may have threads. Each statement therefore has to set its own
  // answer or hook.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_boxAnswer = KPLAT_IDCANCEL;
        KErrDisplay(KERR_FILE_CORRUPT, "box.cpp", 6, nullptr, 1, 9);
      },
      testing::ExitedWithCode(9), "");
  // A box that fails (answer 0) terminates as well.
  EXPECT_EXIT(
      {
        g_boxAnswer = 0;
        KPlatSetMessageBoxHook([](void *, void *, const char *, const char *, uint32_t) { return -1; }, nullptr);
        KErrDisplay(KERR_FILE_CORRUPT, "box.cpp", 7, nullptr, 0, 11);
      },
      testing::ExitedWithCode(11), "");
}

TEST(ErrDisplayBox, OptionThirteenShowsNoBoxAndLogsOnce) {
  g_box = Box{};
  SetOption(KOPT_NO_ERROR_FILES, 0);
  SetOption(KOPT_DROP_REPEATED_ERRORS, 1);
  // One array serves both calls, so the location pointer and the line number 9 are the same. The
  // texts differ ("first" and "again"), yet the second error still has to count as a repeat.
  static const char location[] = "repeat.cpp";
  std::string before = LastLogPath();
  // The error is not recoverable (0), which would otherwise end the program, but with this option
  // set the call returns 1 without asking.
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, location, 9, "first", 0, 1), 1);
  std::string first = LastLogPath();
  ASSERT_NE(first, before);
  // With the first log deleted, a repeat that wrote to the same path again would be seen by the
  // `exists` check below.
  fs::remove(first);
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, location, 9, "again", 0, 1), 1);
  SetOption(KOPT_DROP_REPEATED_ERRORS, 0);
  SetOption(KOPT_NO_ERROR_FILES, 1);
  EXPECT_FALSE(fs::exists(first));  // the repeat wrote nothing, not even anew
  EXPECT_EQ(g_box.calls, 0);
  // Its dump lies beside the log.
  fs::path dump = fs::path(first).replace_extension(".dmp");
  EXPECT_TRUE(fs::exists(dump));
  fs::remove(dump);
}

// Relies on KOPT_NO_ERROR_FILES being 1, as Quiet sets it and as the test above restores it. The
// box is still answered; only the path of the last log must stay the same.
TEST(ErrDisplayBox, OptionSevenWritesNoFiles) {
  std::string before = LastLogPath();
  g_boxAnswer = KPLAT_IDOK;
  EXPECT_EQ(KErrDisplay(KERR_FILE_CORRUPT, "seven.cpp", 1, nullptr, 1, 1), 1);
  EXPECT_EQ(LastLogPath(), before);
}

// --- the error log's text ------------------------------------------------------------------

namespace {
// The callback receives just a buffer and its size, with no pointer of the caller's, so the text
// has to reach it through a global.
std::string g_titleText;
void TitleCallback(char *buffer, uint32_t size) { snprintf(buffer, size, "%s", g_titleText.c_str()); }
// A callback that fills its whole buffer and leaves no NUL.
void OverflowingTitleCallback(char *buffer, uint32_t size) { memset(buffer, 'x', size); }

// Writes an error log of its own kind at a fixed time and returns its text
// after the header block.
std::string LogBody(const char *kind, const char *text) {
  // The third field is the day of the week and the fourth the day of the month: Wednesday (3),
  // June 28. The last is 7 milliseconds, which the header prints as ".007" and the file name
  // leaves out.
  KERR_SYSTEMTIME time{2006, 6, 3, 28, 1, 43, 58, 7};
  KERR_FILE file = KErrWriteErrorLog(kind, text, &time);
  EXPECT_NE(file, KERR_INVALID_FILE);
  KErrCloseLogFile(file);
  std::string path = LastLogPath();
  EXPECT_EQ(fs::path(path).filename().string(), std::string("2006-06-28 01.43.58 ") + kind + ".txt");
  std::string log = ReadFile(path);
  fs::remove(path);
  std::string separator = std::string(78, '-') + "\r\n";
  // The header opens with a line of '=' and closes with a line of '-', so the first dashed line
  // marks where the body starts. If it is missing, the whole log is returned and the caller's
  // comparison fails showing all of it.
  size_t end = log.find(separator);
  EXPECT_NE(log.find("\r\nTime:     Jun 28, 2006  1:43:58.007 AM\r\n"), std::string::npos) << log;
  return end == std::string::npos ? log : log.substr(end + separator.size());
}
}  // namespace

TEST(ErrLogText, TextBlocksEndInCrLfOnce) {
  // A body starts with an empty line. A lone "\n" becomes "\r\n", an existing "\r\n" is not
  // doubled, and a final break is added only where the text has none. So "a\nb" gains one at its
  // end, "\n\n" stays two breaks after the leading one, and "" gives the leading break plus one.
  struct Case {
    const char *text, *written;
  } cases[] = {
      {"a\nb\n", "\r\na\r\nb\r\n"},
      {"a\r\nb\r\n", "\r\na\r\nb\r\n"},
      {"a\nb", "\r\na\r\nb\r\n"},
      {"\n\n", "\r\n\r\n\r\n"},
      {"", "\r\n\r\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    // The time in the file name is fixed, so the kind is what gives each case a name of its own.
    std::string kind = "Block" + std::to_string(n++);
    EXPECT_EQ(LogBody(kind.c_str(), c.text), c.written);
  }
}

TEST(ErrLogText, TitleAndTitleCallback) {
  KErrSetLogTitle("Game 1.0 (build 7)");
  KErrSetLogTitleCallback(TitleCallback);
  g_titleText = "";
  EXPECT_EQ(LogBody("TitleEmpty", "r"), "\r\nr\r\n");  // an empty text writes nothing
  g_titleText = "level 3\nplayer 2";
  EXPECT_EQ(LogBody("TitleText", "r\n"), "\r\nr\r\n\r\nlevel 3\r\nplayer 2\r\n");
  KErrSetLogTitleCallback(OverflowingTitleCallback);
  // The callback leaves no NUL, so the writer has to end the text itself: 5199 characters reach
  // the log, followed by a line break.
  EXPECT_EQ(LogBody("TitleFull", "r\n"), "\r\nr\r\n\r\n" + std::string(5199, 'x') + "\r\n");
  KErrSetLogTitleCallback(nullptr);
  KERR_FILE file = KErrWriteErrorLog("Titled", "x", nullptr);
  KErrCloseLogFile(file);
  std::string log = ReadFile(LastLogPath());
  fs::remove(LastLogPath());
  // `rfind` with position 0 can match only at the very start, which makes it a prefix test. Here
  // it checks that the title comes between the '=' line and "Exe:", with an empty line after it.
  EXPECT_EQ(log.rfind(std::string(78, '=') + "\r\nGame 1.0 (build 7)\r\n\r\nExe:      ", 0), 0u) << log;
  // The title keeps 127 characters.
  KErrSetLogTitle(std::string(300, 't').c_str());
  char title[200];
  // The buffer of 200 is larger than the kept title, so the cut to 127 comes from storing the
  // title and not from copying it out.
  KErrCopyLogTitle(title, sizeof title);
  EXPECT_EQ(std::string(title), std::string(127, 't'));
  KErrSetLogTitle("");
}

TEST(ErrLogFolder, FallsBackToTheExecutablesFolder) {
  // "Errors" exists as a file, so the folder cannot be made.
  fs::path folder = ChildFolder("no-errors-folder");
  { std::ofstream(folder / "Errors") << "not a folder"; }
  // The child prints the path of its log as the first line of its output, and the lines below cut
  // it off there.
  ChildResult result = RunIn(folder, "err_child", {"error", "where"}, {{"KILN_MSGBOX_ANSWER", "OK"}});
  EXPECT_TRUE(result.Exited(0)) << result.status << result.err;
  std::string path = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(fs::path(path).parent_path(), folder) << path;
  EXPECT_NE(ReadFile(path).find("\r\n\r\nwhere\r\n"), std::string::npos);
}

TEST(ErrLogFolder, WithoutTheDebugHelpLibraryTheTraceSaysWhy) {
  fs::path folder = ChildFolder("no-debughelp");
  ChildResult result =
      RunIn(folder, "err_child", {"error", "x"}, {{"KILN_MSGBOX_ANSWER", "OK"}, {"KILN_DEBUGHELP_LIBRARY", "none"}});
  EXPECT_TRUE(result.Exited(0)) << result.status << result.err;
  std::vector<fs::path> logs = ErrorFiles(folder, " Error.txt");
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadFile(logs[0]);
  EXPECT_NE(log.find("    Stack Trace (Manual)"), std::string::npos);
  // 126 is the Windows error for a module that could not be found. The failure replaces only this
  // trace: the manual trace and the stack bytes must still be in the log, while no dump is
  // written.
  EXPECT_NE(log.find("    Stack Trace (Using DBGHELP.DLL)\r\n" + std::string(40, '-') +
                     "\r\n\r\n****  Couldn't load DBGHELP.DLL, error: 126\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stack: 1024 bytes starting at"), std::string::npos);
  EXPECT_TRUE(ErrorFiles(folder, ".dmp").empty());
  // The check asks once; Cancel ends the program with exit code 1, OK goes on.
  result = RunIn(folder, "err_child", {"check-debughelp"}, {{"KILN_MSGBOX_ANSWER", "CANCEL"},
                                                            {"KILN_DEBUGHELP_LIBRARY", "none"}});
  EXPECT_TRUE(result.Exited(1));
  EXPECT_NE(result.err.find("=== Missing Debugging DLL ==="), std::string::npos) << result.err;
  result = RunIn(folder, "err_child", {"check-debughelp"}, {{"KILN_MSGBOX_ANSWER", "OK"},
                                                            {"KILN_DEBUGHELP_LIBRARY", "none"}});
  EXPECT_EQ(result.out, "0\n");
  result = RunIn(folder, "err_child", {"check-debughelp"});
  EXPECT_EQ(result.out, "1\n");
}

TEST(ErrLogFolder, NoMinidumpsLeavesOnlyTheTextLog) {
  fs::path folder = ChildFolder("no-minidumps");
  fs::create_directories(folder / "registry");
  {
    // The stream lives in its own block so that it is closed, and its text is on disk, before the
    // child reads the registry.
    std::ofstream hive(folder / "registry" / "user.reg");
    hive << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ambervale Entertainment\\Internal]\n"
            "\"No Minidumps\"=dword:00000001\n";
  }
  ChildResult result = RunIn(folder, "err_child", {"error", "x"},
                             {{"KILN_MSGBOX_ANSWER", "OK"}, {"KILN_REGISTRY_DIR", (folder / "registry").string()}});
  EXPECT_TRUE(result.Exited(0)) << result.status << result.err;
  EXPECT_EQ(ErrorFiles(folder, " Error.txt").size(), 1u);
  EXPECT_TRUE(ErrorFiles(folder, ".dmp").empty());
  // Without the setting the same error leaves a dump as well.
  fs::remove_all(folder / "Errors");
  // The "Errors" folder was removed so that the count covers this run alone. The registry folder
  // named here was not created, so the setting is absent.
  result = RunIn(folder, "err_child", {"error", "x"},
                 {{"KILN_MSGBOX_ANSWER", "OK"}, {"KILN_REGISTRY_DIR", (folder / "empty").string()}});
  EXPECT_EQ(ErrorFiles(folder, " Error.dmp").size(), 1u);
}

// --- the header and the sections ----------------------------------------------------------------

TEST(ErrHeader, HoursAndTitle) {
  // The clock has 12 hours: hour 0 prints as 12 AM, 12 stays 12 PM and 13 becomes 1 PM. Hours and
  // days below 10 are padded with a blank, not a zero, so the columns line up.
  struct Case {
    uint16_t hour, minute;
    const char *line;
  } cases[] = {
      {0, 5, "Time:     Mar  9, 2007 12:05:00.000 AM"},
      {12, 30, "Time:     Mar  9, 2007 12:30:00.000 PM"},
      {13, 0, "Time:     Mar  9, 2007  1:00:00.000 PM"},
      {23, 59, "Time:     Mar  9, 2007 11:59:00.000 PM"},
  };
  for (const Case &c : cases) {
    KERR_SYSTEMTIME time{2007, 3, 5, 9, c.hour, c.minute, 0, 0};
    Lines out;
    KErrWriteHeaderBlock(KERR_HEADER_TIME, Lines::Sink, &out, "title", &time);
    // Just the '=' line, the time and the '-' line: with only the time asked for, the title is
    // left out although one is passed.
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[1], c.line);
  }
  Lines defaults;
  // Flags of 0 ask for the full block: the two rulers with Exe, Time, User and Computer between
  // them, six lines in all. A null time is allowed.
  KErrWriteHeaderBlock(0, Lines::Sink, &defaults, "", nullptr);
  ASSERT_EQ(defaults.lines.size(), 6u) << defaults.Joined();  // no title line and no empty line for ""
  EXPECT_EQ(defaults.lines[0], std::string(78, '='));
  // The program's full path: "/..." on Linux, "X:\..." on Windows.
#ifdef _WIN32
  EXPECT_EQ(defaults.lines[1].rfind("Exe:      ", 0), 0u);
  // "Exe:      " takes columns 0 to 9 and the drive letter column 10, so ":\" has to be at column
  // 11.
  EXPECT_EQ(defaults.lines[1].substr(11, 2), ":\\") << defaults.lines[1];
#else
  EXPECT_EQ(defaults.lines[1].rfind("Exe:      /", 0), 0u);
#endif
  EXPECT_EQ(defaults.lines[3].rfind("User:     ", 0), 0u);
  EXPECT_EQ(defaults.lines[4].rfind("Computer: ", 0), 0u);
  EXPECT_EQ(defaults.lines[5], std::string(78, '-'));
}

namespace {
Lines *g_nested;
// Stores the format string itself, not the formatted line, because a variadic function can't pass
// its arguments on to another one. That is enough here, where only the number of outer lines
// matters.
void NestingSink(void *self, const char *format, ...) {
  Lines::Sink(self, "%s", format);
  // A report from inside a sink writes nothing.
  KErrWriteHeaderBlock(0, Lines::Sink, g_nested, "t", nullptr);
  KErrWriteSections(0, Lines::Sink, g_nested, 0, nullptr);
}
}  // namespace

TEST(ErrSections, NestedWritersWriteNothing) {
  Lines outer, nested;
  g_nested = &nested;
  KErrWriteHeaderBlock(KERR_HEADER_EXE, NestingSink, &outer, nullptr, nullptr);
  EXPECT_EQ(outer.lines.size(), 3u);
  EXPECT_TRUE(nested.lines.empty()) << nested.Joined();
}

TEST(ErrSections, StackDumpMarkerAndUnreadableRows) {
  // Two pages, the second inaccessible; the stack pointer 44 bytes before it.
  char *pages = static_cast<char *>(KPlatReserve(2 * 4096));
  ASSERT_NE(pages, nullptr);
  ASSERT_TRUE(KPlatCommit(pages, 4096));
  // The 16 letters fill one row at page offset 4048, and the stack pointer is at 4052, 4 bytes
  // into it. Rows at 4048, 4064 and 4080 can be read; the next would start at 4096, in the page
  // that was not committed.
  memcpy(pages + 4096 - 48, "ABCDEFGHIJKLMNOP", 16);
  KPLAT_CONTEXT context{};
  context.Rsp = reinterpret_cast<uint64_t>(pages + 4096 - 44);
  Lines out;
  KErrWriteSections(KERR_SECTION_STACK, Lines::Sink, &out, 0, &context);
  // The output is already held in `out`, so the pages can go now. An ASSERT further down returns
  // from the test and would skip a later release.
  KPlatRelease(pages, 2 * 4096);
  std::string all = out.Joined();
  size_t marker = all.find("* = addr");
  ASSERT_NE(marker, std::string::npos) << all;
  std::string line = all.substr(marker, all.find('\n', marker) - marker);
  // 16 address digits and ": " make 18 columns, four groups of 13 (four bytes and a wider gap)
  // make 52, and the 16 characters end the row: 18 + 52 + 16 = 86.
  ASSERT_EQ(line.size(), 86u);
  // The byte at offset 4 of its row: "**" in columns 18 + 3 * 4 + 1 and '*'
  // in column 70 + 4; the rows start 4 bytes lower.
  EXPECT_EQ(line.find('*', 8), 31u);
  EXPECT_EQ(line[32], '*');
  EXPECT_EQ(line.rfind('*'), 74u);
  char first[32];
  snprintf(first, sizeof first, "%016llX: ", static_cast<unsigned long long>(context.Rsp - 4));
  size_t row = all.find(first);
  ASSERT_NE(row, std::string::npos) << all;
  EXPECT_EQ(all.substr(row, 86), std::string(first) + "41 42 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  "
                                                      "ABCDEFGHIJKLMNOP");
  // Three rows can be read, then the dump ends.
  EXPECT_NE(all.find("<can't read from this address>\n\n\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("x86 Registers"), std::string::npos);
  EXPECT_EQ(all.find("Stack Trace"), std::string::npos);
}

// Two tests search for this function by name, one in the trace and one in the symbol dump. The
// second expects nothing before the name, so moving it into a namespace would break it.
__attribute__((noinline)) void WriteSectionsFromHere(Lines *out) {
  KErrWriteSections(0, Lines::Sink, out, 0, nullptr);
  __asm__ volatile("");  // keeps this frame a frame of its own
}

TEST(ErrSections, WithoutAContextTheWriterLeavesItselfOut) {
  Lines out;
  WriteSectionsFromHere(&out);
  std::string all = out.Joined();
  EXPECT_EQ(all.find("x86 Registers"), std::string::npos);
  EXPECT_EQ(all.find("Code: "), std::string::npos);
  size_t trace = all.find("    Stack Trace (Using DBGHELP.DLL)\n");
  ASSERT_NE(trace, std::string::npos) << all;
  // The heading is followed by an empty line, so the first frame starts right after the next
  // "\n\n". That frame must be the caller of the writer, not a function of the writer itself.
  size_t firstFrame = all.find("\n\n", trace) + 2;
  std::string frame = all.substr(firstFrame, all.find('\n', firstFrame) - firstFrame);
  EXPECT_NE(frame.find(" test_err     WriteSectionsFromHere("), std::string::npos) << frame;
  EXPECT_NE(frame.find("(test_err_display.cpp,"), std::string::npos) << frame;
  EXPECT_NE(all.find("    Loaded Modules\n"), std::string::npos);
  EXPECT_NE(all.find("/test_err\n"), std::string::npos);
}

TEST(ErrSections, VerboseSymbolsAndParameters) {
  // An address in no module: every failure line, and the unknown names.
  KPLAT_CONTEXT context{};
  context.Rip = 0x10;
  Lines out;
  KErrWriteSections(KERR_SECTION_DBGHELP | KERR_SECTION_VERBOSE, Lines::Sink, &out, 0, &context);
  std::string all = out.Joined();
  EXPECT_NE(all.find("**** SymGetModuleInfo() failed, error: "), std::string::npos) << all;
  EXPECT_NE(all.find("**** SymGetLineFromAddr() failed, error: "), std::string::npos);
  EXPECT_NE(all.find("**** SymGetSymFromAddr() failed, error: "), std::string::npos);
  EXPECT_NE(all.find("0000000000000010 <unknown module> <unknown symbol>+0\n"), std::string::npos) << all;
  EXPECT_NE(all.find("**** StackWalk() returned FALSE, error: "), std::string::npos);
  // The symbols of each module follow its line.
  Lines symbols;
  KErrWriteSections(KERR_SECTION_SYMBOLS, Lines::Sink, &symbols, 0, &context);
  all = symbols.Joined();
  EXPECT_NE(all.find("    Dumping Symbols\n"), std::string::npos);
  size_t at = all.find(": WriteSectionsFromHere(");
  ASSERT_NE(at, std::string::npos);
  // Widens the match to its whole line: back to the line break before it and forward to the one
  // after, so that the pattern below can check the complete line.
  size_t start = all.rfind('\n', at) + 1;
  std::string line = all.substr(start, all.find('\n', at) - start);
  EXPECT_TRUE(std::regex_match(line, std::regex("    0x[0-9A-F]{16}: WriteSectionsFromHere\\(.*\\) \\([0-9]+ : "
                                                "0x[0-9A-F]{8}\\)")))
      << line;
}

// --- names, leaks, symbols ----------------------------------------------------------------------------------

TEST(ErrNames, ExceptionNamesAreCutToTheirBuffer) {
  struct Case {
    uint32_t code;
    uint32_t size;
    const char *name;
  } cases[] = {
      {0xC0000005u, 40, "ACCESS_VIOLATION"},    {0xC00000FDu, 40, "STACK_OVERFLOW"},
      {0x80000003u, 40, "BREAKPOINT"},          {0xC0000096u, 40, "PRIV_INSTRUCTION"},
      {0xE06D7363u, 40, "unknown exception"},   {0xC0000005u, 8, "ACCESS_"},
      {0x12345678u, 4, "unk"},
  };
  for (const Case &c : cases) {
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    // The size includes the NUL: 8 leaves room for "ACCESS_" and 4 for "unk". The buffer is larger
    // than any size in the table, so the byte just past the stated size still holds its 'x' and
    // shows an overrun.
    KErrExceptionName(c.code, buffer, c.size);
    EXPECT_STREQ(buffer, c.name);
    EXPECT_EQ(buffer[c.size], 'x');  // nothing past the buffer
  }
}


TEST(ErrLeaks, DebuggerLineOrDisplayByOptionOne) {
  {
    DebugCapture capture;
    SetOption(KOPT_REPORT_LEAKS_TO_DEBUGGER, 1);
    KErrReportLeak("HKLOG", "x.log");
    KErrReportLeakSimple("HKFILE");
    // An empty name drops the parentheses, so the line has the same form as one from
    // KErrReportLeakSimple.
    KErrReportLeak("AUDIOSTREAM", "");
    EXPECT_EQ(capture.text, "Kiln Error : handle never released -- HKLOG (x.log)\n"
                            "Kiln Error : handle never released -- HKFILE\n"
                            "Kiln Error : handle never released -- AUDIOSTREAM\n");
  }
  g_box = Box{};
  g_boxAnswer = KPLAT_IDOK;
  SetOption(KOPT_REPORT_LEAKS_TO_DEBUGGER, 0);
  KErrReportLeak("HKARCHIVE", "data.kar");
  // Set back before the ASSERT, which leaves the test when it fails and would leave the option off
  // for later tests.
  SetOption(KOPT_REPORT_LEAKS_TO_DEBUGGER, 1);
  ASSERT_EQ(g_box.calls, 1);
  // The number is the low part of the code: 0x7f is 127.
  EXPECT_NE(g_box.text.find("ERROR #127 (0x8510007f) Handle Never Released\n"), std::string::npos) << g_box.text;
  EXPECT_NE(g_box.text.find("Handle:\tHKARCHIVE (data.kar)\n"), std::string::npos) << g_box.text;
  // The low four bits of the type hold the button set; the mask drops the icon, default button and
  // other flags.
  EXPECT_EQ(g_box.type & 0xF, KPLAT_MB_OKCANCEL);  // recoverable
}

// A function whose name (285 characters) is longer than every field.
#define NAME_PART ThisFunctionHasANameFarLongerThanAnySymbolFieldOfTheLogsSoThatItsTextMustBeCutWhereTheFieldEnds
// `##` does not expand its operands, so joining goes through a second macro that gets them already
// expanded. Used directly, JOIN_ would produce the word NAME_PARTNAME_PART. TEXT and TEXT_ do the
// same for `#`.
#define JOIN_(a, b) a##b
#define JOIN(a, b) JOIN_(a, b)
#define LONG_NAME JOIN(JOIN(NAME_PART, NAME_PART), NAME_PART)
#define TEXT_(x) #x
#define TEXT(x) TEXT_(x)

__attribute__((noinline)) int LONG_NAME() {
  __asm__ volatile("");
  return 7;
}

TEST(ErrSymbols, LongNamesAreCutToTheirFields) {
  const std::string name = TEXT(LONG_NAME);
  ASSERT_EQ(name.size(), 285u);
  // One byte past the entry, so the address lies within the function and its offset must print as
  // "+1".
  uintptr_t inside = reinterpret_cast<uintptr_t>(&LONG_NAME) + 1;
  char texts[1][256];
  // Filled with non-zero bytes so that the NUL after 255 characters must have been written by the
  // call.
  memset(texts, 0x5A, sizeof texts);
  ASSERT_EQ(KErrAddressesToText(&inside, 1, texts), 1);
  EXPECT_EQ(strlen(texts[0]), 255u);
  // "test_err " takes 9 of the 255 characters, which leaves 246 for the name.
  EXPECT_EQ(std::string(texts[0]), "test_err " + name.substr(0, 246)) << texts[0];
  // The frame line of the trace cuts the symbol at 255 characters.
  KPLAT_CONTEXT context{};
  context.Rip = inside;
  Lines out;
  KErrWriteSections(KERR_SECTION_DBGHELP, Lines::Sink, &out, 0, &context);
  std::string all = out.Joined();
  // The name is cut in the trace, so a search for all 285 characters would fail; the first 40 are
  // enough to find it.
  size_t at = all.find(name.substr(0, 40));
  ASSERT_NE(at, std::string::npos) << all;
  // Here the module is outside the symbol's field, so 255 characters of the name fit. The offset
  // is added after the cut and survives it: 255 + 2 = 257.
  EXPECT_EQ(all.substr(at, 257), name.substr(0, 255) + "+1");
}

// The result is kept and returned after the empty asm, so the call can't become a jump that would
// take this frame off the stack. The test finds the frame by its name and parameter types, so a
// changed signature changes the expected text.
__attribute__((noinline)) int CaptureHere(uintptr_t *addresses, uint32_t *count) {
  int ok = KErrCaptureStack(addresses, count, 0);
  __asm__ volatile("");
  return ok;
}

TEST(ErrSymbols, CapturedAddressesBecomeCachedTexts) {
  uintptr_t addresses[8];
  // Goes in as the capacity of the array and comes back as the number of frames captured. At least
  // two are needed, since the test reads frame 1.
  uint32_t count = 8;
  ASSERT_EQ(CaptureHere(addresses, &count), 1);
  ASSERT_GE(count, 2u);
  char texts[8][256];
  ASSERT_EQ(KErrAddressesToText(addresses, count, texts), 1);
  // Frame 0 is inside KErrCaptureStack; frame 1 its caller.
  EXPECT_EQ(std::string(texts[1]).rfind("test_err CaptureHere(unsigned long*, unsigned int*)+", 0), 0u) << texts[1];
  EXPECT_NE(std::string(texts[1]).find(" test_err_display.cpp("), std::string::npos) << texts[1];
  char key[32];
  snprintf(key, sizeof key, "<sym-%016llX>", static_cast<unsigned long long>(addresses[1]));
  const char *cached = KStrTableLookup(key);
  EXPECT_STREQ(cached, texts[1]);
  KStrTableLookup(nullptr);
  // An address in no module still gets a text.
  uintptr_t nowhere = 0x20;
  ASSERT_EQ(KErrAddressesToText(&nowhere, 1, texts), 1);
  EXPECT_STREQ(texts[0], "<unknown module> <unknown symbol>+0 (0)");
  EXPECT_EQ(KErrSymOpen(0), 1);
  EXPECT_EQ(KErrSymOpen(0), 0);
}

// --- the question with a debugger, and on a terminal ------------------------------------------

TEST(ErrDisplayQuestion, WithADebuggerTheBoxOffersToBreak) {
#ifdef _WIN32
  GTEST_SKIP() << "the debugger here is strace, a Linux tracer, and the answer comes from the Linux box stand-in";
#else
  // strace is a tracer: the process counts as being debugged. (A leak check
  // cannot run under a tracer, so a sanitizer's is off.)
  fs::path folder = ChildFolder("debugger");
  std::string child = (folder / "err_child").string();
  const char *asan = getenv("ASAN_OPTIONS");
  // Keeps options set by the surroundings and appends this one. With none set the text starts with
  // the ':' separator.
  std::string noLeakCheck = std::string(asan ? asan : "") + ":detect_leaks=0";
  // `-f` follows child processes, and `-o /dev/null` keeps strace's own output out of the error
  // stream that is searched below. strace ends with the exit status of the program it ran, so
  // `Exited` checks err_child.
  ChildResult result = RunIn(folder, "/usr/bin/strace", {"-f", "-o", "/dev/null", child, "error", "x"},
                             {{"KILN_MSGBOX_ANSWER", "CANCEL"}, {"ASAN_OPTIONS", noLeakCheck}});
  EXPECT_TRUE(result.Exited(0)) << result.status << result.err;  // Cancel: keep running
  EXPECT_NE(result.err.find("Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate "
                            "application\n\tCancel:\tKeep running\n(answered Cancel)"),
            std::string::npos)
      << result.err;
  // Not recoverable: Yes or No, and No terminates.
  result = RunIn(folder, "/usr/bin/strace", {"-f", "-o", "/dev/null", child, "crash", "write-null"},
                 {{"KILN_MSGBOX_ANSWER", "NO"}, {"ASAN_OPTIONS", noLeakCheck}});
  EXPECT_TRUE(result.Exited(1)) << result.status << result.err;
  EXPECT_NE(result.err.find("\tNo:\tTerminate application\n(answered No)"), std::string::npos) << result.err;
#endif
}

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>

namespace {
// Runs err_child on a terminal of its own, waits for its prompt and types the
// answer; returns its exit status and what it wrote to the terminal.
std::pair<int, std::string> AnswerOnTerminal(const fs::path &folder, const char *answer) {
  int master = -1;
  // The child gets the new terminal as its controlling terminal and as its standard streams; the
  // parent reads and types through `master`.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // `_exit` leaves without running the test program's exit handlers in the forked copy. The
    // codes 120 and 121 tell a failed change of folder from a failed start.
    if (chdir(folder.c_str()) != 0) _exit(120);
    // Without a display the child has no desktop to show a box on and has to prompt on the
    // terminal.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl((folder / "err_child").c_str(), "err_child", "error", "x", static_cast<char *>(nullptr));
    _exit(121);
  }
  std::string screen;
  char buffer[4096];
  bool answered = false;
  // Each round waits at most 10 ms for output, so a silent child is given about 30 seconds.
  for (int waited = 0; waited < 3000; ++waited) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 10) > 0) {
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) {  // the terminal closed with the program
        int status;
        waitpid(pid, &status, 0);
        close(master);
        return {status, screen};
      }
      screen.append(buffer, static_cast<size_t>(got));
    }
    // Looks through everything read so far, because a prompt may arrive split over two reads. The
    // flag makes sure the answer is typed only once.
    if (!answered && screen.find(")? ") != std::string::npos) {
      answered = true;
      if (write(master, answer, strlen(answer)) < 0) break;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(master);
      return {status, screen};
    }
  }
  // Reached after the timeout or a failed write. The child is killed and then waited for, so no
  // zombie stays behind. The status -1 does not count as a normal exit, so the callers' WIFEXITED
  // checks fail.
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(master);
  return {-1, screen};
}
}  // namespace
#endif

TEST(ErrDisplayQuestion, APromptOnTheTerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "the box as a prompt on a controlling terminal (forkpty) is the Linux stand-in; Windows shows a real box";
#else
  fs::path folder = ChildFolder("terminal");
  auto [kept, screen] = AnswerOnTerminal(folder, "ok\n");
  EXPECT_TRUE(WIFEXITED(kept) && WEXITSTATUS(kept) == 0) << kept << screen;
  EXPECT_NE(screen.find("=== err_child ==="), std::string::npos) << screen;
  EXPECT_NE(screen.find("[O]K / [C]ancel (Enter: Cancel)? "), std::string::npos) << screen;
  // Enter takes the default button, Cancel: terminate with the exit code.
  auto [ended, again] = AnswerOnTerminal(folder, "\n");
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 5) << ended << again;
#endif
}
