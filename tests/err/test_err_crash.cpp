// Crashes caught by the crash handler: each child leaves a crash log with the
// header, the summary, the registers, both traces, the memory dump, and a
// mini-dump that lldb opens with the crashing function in its backtrace; it
// dies of its own signal when the display returns, or ends with the display's
// exit code when the answer terminates.
#include "ErrChild.h"

#include <regex>

using namespace errtest;

namespace {

struct CrashCase {
  const char *kind;
  int signal;
  const char *summary;   // the start of the exception line
  const char *function;  // the crashing function
  const char *detail;    // the extra text, or null for none
};

const CrashCase kCrashes[] = {
    {"write-null", SIGSEGV, "Exception:\t0xC0000005 (ACCESS_VIOLATION) at 0033:", "CrashWriteNull",
     "referenced memory at \"0x0000000000000000\".\r\nThe memory could not be \"written\"."},
    {"read-bad", SIGSEGV, "Exception:\t0xC0000005 (ACCESS_VIOLATION) at 0033:", "CrashReadBad",
     "referenced memory at \"0x0000000000000010\".\r\nThe memory could not be \"read\"."},
    {"divide", SIGFPE, "Exception:\t0xC0000094 (INT_DIVIDE_BY_ZERO) at 0033:", "CrashDivide", nullptr},
    {"illegal", SIGILL, "Exception:\t0xC000001D (ILLEGAL_INSTRUCTION) at 0033:", "CrashIllegal", nullptr},
    {"overflow-main", SIGSEGV, "Exception:\t0xC00000FD (STACK_OVERFLOW) at 0033:", "CrashRecurse", nullptr},
    {"overflow-thread", SIGSEGV, "Exception:\t0xC00000FD (STACK_OVERFLOW) at 0033:", "CrashRecurse", nullptr},
};

void PrintTo(const CrashCase &c, std::ostream *out) { *out << c.kind; }

class CrashTest : public testing::TestWithParam<CrashCase> {};

// The first line after a heading's closing separator and empty line.
std::string FirstLineAfter(const std::string &log, const std::string &heading) {
  size_t at = log.find("    " + heading + "\r\n");
  if (at == std::string::npos) return "";
  at = log.find("\r\n\r\n", at);
  if (at == std::string::npos) return "";
  at += 4;
  if (heading == "Stack Trace (Manual)") {  // past the column titles and their empty line
    at = log.find("\r\n\r\n", at);
    if (at == std::string::npos) return "";
    at += 4;
  }
  return log.substr(at, log.find("\r\n", at) - at);
}

}  // namespace

TEST_P(CrashTest, LeavesLogAndDumpAndDiesOfItsSignal) {
  const CrashCase &c = GetParam();
  fs::path folder = ChildFolder(std::string("crash-") + c.kind);
  ChildResult result = RunIn(folder, "err_child", {"crash", c.kind, "quiet"});
  EXPECT_TRUE(result.Signalled(c.signal)) << "status " << result.status << "\n" << result.err;

  std::vector<fs::path> logs = ErrorFiles(folder, " Crash.txt");
  std::vector<fs::path> dumps = ErrorFiles(folder, " Crash.dmp");
  ASSERT_EQ(logs.size(), 1u) << result.err;
  ASSERT_EQ(dumps.size(), 1u);
  std::string log = ReadFile(logs[0]);
  EXPECT_TRUE(AllLinesEndInCrLf(log));

  // Header, report and summary.
  EXPECT_EQ(log.rfind(std::string(78, '=') + "\r\nerr_child crash test\r\n\r\nExe:      ", 0), 0u) << log;
  EXPECT_NE(log.find("\r\nTime:     "), std::string::npos);
  EXPECT_NE(log.find("This application has encountered a critical error:\r\n\r\nERROR #132 (0x85100084) Fatal "
                     "Exception\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(c.summary), std::string::npos) << log;
  if (c.detail) {
    EXPECT_NE(log.find(c.detail), std::string::npos) << log;
  }

  // The registers; both traces start at the faulting instruction, and the
  // trace through the debug-help library names the function.
  std::smatch rip;
  ASSERT_TRUE(std::regex_search(log, rip, std::regex("RIP=([0-9A-F]{16})"))) << log;
  std::string manual = FirstLineAfter(log, "Stack Trace (Manual)");
  std::string symbolic = FirstLineAfter(log, "Stack Trace (Using DBGHELP.DLL)");
  EXPECT_EQ(manual.rfind(rip[1].str() + " ", 0), 0u) << manual;
  EXPECT_NE(manual.find("/err_child"), std::string::npos) << manual;
  EXPECT_EQ(symbolic.rfind(rip[1].str() + " err_child", 0), 0u) << symbolic;
  EXPECT_NE(symbolic.find(std::string(c.function) + "+"), std::string::npos) << symbolic;
  EXPECT_NE(symbolic.find("(err_child.cpp,"), std::string::npos) << symbolic;
  EXPECT_NE(log.find("    Loaded Modules\r\n"), std::string::npos);

  // The memory dump: the code at the instruction and the marked stack.
  EXPECT_NE(log.find("Code: 16 bytes starting at (EIP = " + rip[1].str() + ")"), std::string::npos);
  EXPECT_NE(log.find("Stack: 1024 bytes starting at (ESP = "), std::string::npos);
  EXPECT_NE(log.find("\r\n* = addr "), std::string::npos);

  // The dump opens in lldb with the crashing function on the stack.
  std::string backtrace = LldbBacktrace(folder / "err_child", dumps[0]);
  EXPECT_NE(backtrace.find(c.function), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("stop reason = signal"), std::string::npos) << backtrace;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, testing::ValuesIn(kCrashes),
                         [](const testing::TestParamInfo<CrashCase> &info) {
                           std::string name = info.param.kind;
                           for (char &ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(CrashHandler, TerminateAnswerEndsWithTheDisplaysExitCode) {
  // No hook, display or terminal: the box's only button, OK, terminates.
  fs::path folder = ChildFolder("terminate");
  ChildResult result = RunIn(folder, "err_child", {"crash", "write-null"});
  EXPECT_TRUE(result.Exited(1)) << "status " << result.status;
  EXPECT_NE(result.err.find("Press OK to terminate the application."), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(answered OK)"), std::string::npos);
  EXPECT_EQ(ErrorFiles(folder, " Crash.txt").size(), 1u);
}

TEST(CrashHandler, AFaultInsideTheHandlerLeavesExceptionFailed) {
  fs::path folder = ChildFolder("handler-dies");
  fs::create_directories(folder / "Errors");
  ChildResult result = RunIn(folder, "err_child", {"handler-dies"});
  EXPECT_TRUE(result.Signalled(SIGSEGV)) << "status " << result.status;
  std::string failed = ReadFile(folder / "Errors" / "exception-failed.txt");
  EXPECT_EQ(failed.rfind("Exception handler died\r\nOriginal exception:\r\n0xC0000005 (ACCESS_VIOLATION) at 0033:", 0),
            0u)
      << failed;
  EXPECT_NE(failed.find("\r\nThe instruction at \"0x"), std::string::npos) << failed;
}
