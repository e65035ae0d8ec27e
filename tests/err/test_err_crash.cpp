// Crashes caught by the crash handler: each child leaves a crash log with the
// header, the summary, the registers, both traces, the memory dump, and a
// mini-dump that lldb opens with the crashing function in its backtrace; it
// dies of its own signal when the display returns, or ends with the display's
// exit code when the answer terminates.
#include "ErrChild.h"
#include "KilnTestRegex.h"

#include <algorithm>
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

#ifndef _WIN32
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
#endif

}  // namespace

TEST_P(CrashTest, LeavesLogAndDumpAndDiesOfItsSignal) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux crash path: the child dies of its own signal, which Windows does not have; its dump is read with lldb";
#else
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
#endif
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, testing::ValuesIn(kCrashes),
                         [](const testing::TestParamInfo<CrashCase> &info) {
                           std::string name = info.param.kind;
                           for (char &ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(CrashHandler, TheMainThreadOverflowsVisiblyWhoeverInstalledTheHandler) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux crash path: the child dies of its own signal, which Windows does not have (an alternate signal stack)";
#else
  fs::path folder = ChildFolder("installed-elsewhere");
  ChildResult result = RunIn(folder, "err_child", {"crash", "overflow-main", "quiet", "elsewhere"});
  EXPECT_TRUE(result.Signalled(SIGSEGV)) << result.err;
  std::vector<fs::path> logs = ErrorFiles(folder, " Crash.txt");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadFile(logs[0]).find("Exception:\t0xC00000FD (STACK_OVERFLOW)"), std::string::npos);
#endif
}

TEST(CrashHandler, ACrashInsideTheCLibraryKeepsItsCaller) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux crash path: the trace unwinds glibc by its unwind tables and the child dies of its signal";
#else
  // strlen keeps no frame pointer: the trace through the debug-help library
  // unwinds through it by the unwind tables and names the caller next.
  fs::path folder = ChildFolder("in-library");
  ChildResult result = RunIn(folder, "err_child", {"crash", "in-library", "quiet"});
  EXPECT_TRUE(result.Signalled(SIGSEGV)) << result.err;
  std::vector<fs::path> logs = ErrorFiles(folder, " Crash.txt");
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadFile(logs[0]);
  size_t trace = log.find("    Stack Trace (Using DBGHELP.DLL)");
  size_t modules = log.find("    Loaded Modules", trace);
  ASSERT_NE(trace, std::string::npos);
  std::string frames = log.substr(trace, modules - trace);
  std::smatch first;
  ASSERT_TRUE(std::regex_search(frames, first, std::regex("\r\n\r\n([0-9A-F]{16} [^\r]*)\r\n"))) << frames;
  EXPECT_EQ(first[1].str().find("CrashInLibrary"), std::string::npos) << first[1];  // the library's own frame
  // Then its caller (after a sanitizer's own wrapper, where there is one).
  EXPECT_NE(frames.find(" err_child    CrashInLibrary+"), std::string::npos) << frames;
#endif
}

TEST(CrashHandler, TerminateAnswerEndsWithTheDisplaysExitCode) {
  // No hook, display or terminal: the box's only button, OK, terminates.
  fs::path folder = ChildFolder("terminate");
  ChildResult result = RunIn(folder, "err_child", {"crash", "write-null"});
  EXPECT_TRUE(result.Exited(1)) << "status " << result.status;
#ifndef _WIN32
  // The box's text on the standard error stream, where no box can be shown.
  EXPECT_NE(result.err.find("Press OK to terminate the application."), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(answered OK)"), std::string::npos);
#endif
  EXPECT_EQ(ErrorFiles(folder, " Crash.txt").size(), 1u);
}

TEST(CrashHandler, AFaultInsideTheHandlerLeavesExceptionFailed) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux crash path: the child dies of its own signal, which Windows does not have (a fault inside the signal handler)";
#else
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer holds back a fault raised inside a signal handler";
#endif
#endif
  fs::path folder = ChildFolder("handler-dies");
  fs::create_directories(folder / "Errors");
  ChildResult result = RunIn(folder, "err_child", {"handler-dies"});
  EXPECT_TRUE(result.Signalled(SIGSEGV)) << "status " << result.status;
  std::string failed = ReadFile(folder / "Errors" / "exception-failed.txt");
  EXPECT_EQ(failed.rfind("Exception handler died\r\nOriginal exception:\r\n0xC0000005 (ACCESS_VIOLATION) at 0033:", 0),
            0u)
      << failed;
  EXPECT_NE(failed.find("\r\nThe instruction at \"0x"), std::string::npos) << failed;
#endif
}

// --- the mini-dump's streams ------------------------------------------------------------

namespace {

struct Dump {
  std::string bytes;
  template <typename T> T At(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
  // The stream of a type: its offset and size, or {0, 0}.
  std::pair<uint32_t, uint32_t> Stream(uint32_t type) const {
    uint32_t count = At<uint32_t>(8), directory = At<uint32_t>(12);
    for (uint32_t i = 0; i < count; ++i) {
      size_t entry = directory + 12u * i;
      if (At<uint32_t>(entry) == type) return {At<uint32_t>(entry + 8), At<uint32_t>(entry + 4)};
    }
    return {0, 0};
  }
  // A MINIDUMP_STRING, narrowed.
  std::string String(uint32_t rva) const {
    uint32_t length = At<uint32_t>(rva);
    std::string text;
    for (uint32_t i = 0; i < length / 2; ++i) text += static_cast<char>(At<uint16_t>(rva + 4 + 2 * i));
    return text;
  }
};

#ifndef _WIN32
std::string BuildId(const fs::path &program) {
  std::string output = CommandOutput("readelf -n '" + program.string() + "' 2>/dev/null");
  std::smatch id;
  return std::regex_search(output, id, std::regex("Build ID: ([0-9a-f]+)")) ? id[1].str() : "";
}
#endif

}  // namespace

TEST(MiniDump, StreamsHoldThreadsModulesTheSignalAndTheTitle) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux mini-dump: its signal, its LinuxMaps stream and build ids read with readelf; Windows writes its dumps with dbghelp";
#else
  fs::path folder = ChildFolder("dump-streams");
  ChildResult result = RunIn(folder, "err_child", {"crash", "overflow-thread", "quiet"});
  ASSERT_TRUE(result.Signalled(SIGSEGV)) << result.err;
  std::vector<fs::path> dumps = ErrorFiles(folder, " Crash.dmp");
  ASSERT_EQ(dumps.size(), 1u);
  Dump dump{ReadFile(dumps[0])};
  ASSERT_EQ(dump.At<uint32_t>(0), 0x504D444Du);  // "MDMP"

  // System: AMD64 on Linux.
  auto [system, systemSize] = dump.Stream(7);
  ASSERT_EQ(systemSize, 56u);
  EXPECT_EQ(dump.At<uint16_t>(system), 9u);
  EXPECT_EQ(dump.At<uint32_t>(system + 20), 0x8201u);

  // Threads: the main thread and the one that overflowed (and a sanitizer's
  // own, where there is one), each with its registers (AMD64 control,
  // integer and segment parts) and some stack.
  auto [threads, threadsSize] = dump.Stream(3);
  uint32_t threadCount = dump.At<uint32_t>(threads);
  ASSERT_GE(threadCount, 2u);
  ASSERT_EQ(threadsSize, 4u + threadCount * 48);
  std::vector<uint32_t> ids;
  uint32_t withRegisters = 0;
  for (uint32_t i = 0; i < threadCount; ++i) {
    size_t thread = threads + 4 + 48 * i;
    ids.push_back(dump.At<uint32_t>(thread));
    EXPECT_EQ(dump.At<uint32_t>(thread + 40), 1232u);  // the context's size
    if (dump.At<uint32_t>(dump.At<uint32_t>(thread + 44) + 48) == 0x00100007u && dump.At<uint32_t>(thread + 32) > 0)
      ++withRegisters;
  }
  EXPECT_GE(withRegisters, 2u);

  // The exception: the signal and the fault address, on one of the threads.
  auto [exception, exceptionSize] = dump.Stream(6);
  ASSERT_EQ(exceptionSize, 168u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), dump.At<uint32_t>(exception)), ids.end());
  EXPECT_EQ(dump.At<uint32_t>(exception + 8), static_cast<uint32_t>(SIGSEGV));
  EXPECT_NE(dump.At<uint64_t>(exception + 24), 0u);

  // The program among the modules, with its build id.
  auto [modules, modulesSize] = dump.Stream(4);
  ASSERT_GT(modulesSize, 4u);
  uint32_t moduleCount = dump.At<uint32_t>(modules);
  bool found = false;
  for (uint32_t i = 0; i < moduleCount; ++i) {
    size_t module = modules + 4 + 108 * i;
    std::string name = dump.String(dump.At<uint32_t>(module + 20));
    if (name != (folder / "err_child").string()) continue;
    found = true;
    uint32_t cvSize = dump.At<uint32_t>(module + 76), cv = dump.At<uint32_t>(module + 80);
    ASSERT_GT(cvSize, 4u);
    EXPECT_EQ(dump.bytes.substr(cv, 4), "BpEL");
    std::string hex;
    for (uint32_t b = 4; b < cvSize; ++b) {
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(dump.bytes[cv + b]));
      hex += pair;
    }
    EXPECT_EQ(hex, BuildId(folder / "err_child"));
  }
  EXPECT_TRUE(found);

  // The process id, the maps and the log title as comment stream 0x1000.
  EXPECT_EQ(dump.Stream(15).second, 24u);
  auto [maps, mapsSize] = dump.Stream(0x47670009);
  EXPECT_NE(dump.bytes.substr(maps, mapsSize).find("/err_child"), std::string::npos);
  auto [comment, commentSize] = dump.Stream(0x1000);
  EXPECT_EQ(dump.bytes.substr(comment, commentSize), std::string("err_child crash test", 21));
#endif
}
