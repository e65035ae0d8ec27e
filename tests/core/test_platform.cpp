// The platform layer's base services: probes, address space, debug output,
// errno mapping, time, system information and string resources.
#include "KPlatBase.h"
#include "KPlatCritSect.h"
#include "KPlatMem.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

TEST(PlatformMemory, ProbesKnowEveryKindOfPage) {
  const size_t page = 4096;
  char *base = static_cast<char *>(KPlatReserve(4 * page));
  ASSERT_NE(base, nullptr);
  // Reserved only: neither readable nor writable.
  EXPECT_TRUE(KPlatIsBadReadPtr(base, 1));
  EXPECT_TRUE(KPlatIsBadWritePtr(base, 1));
  ASSERT_TRUE(KPlatCommit(base + page, 2 * page));
  EXPECT_FALSE(KPlatIsBadReadPtr(base + page, 2 * page));
  EXPECT_FALSE(KPlatIsBadWritePtr(base + page, 2 * page));
  EXPECT_EQ(base[page], 0);
  base[page] = 5;
  // A range that runs into a reserved page is bad.
  EXPECT_TRUE(KPlatIsBadReadPtr(base + page, 3 * page));
  EXPECT_TRUE(KPlatIsBadReadPtr(base + page - 1, 2));
  // Decommitted pages come back as zeros.
  ASSERT_TRUE(KPlatDecommit(base + page, page));
  EXPECT_TRUE(KPlatIsBadReadPtr(base + page, 1));
  ASSERT_TRUE(KPlatCommit(base + page, page));
  EXPECT_EQ(base[page], 0);
  ASSERT_TRUE(KPlatRelease(base, 4 * page));
  // Unmapped now.
  EXPECT_TRUE(KPlatIsBadReadPtr(base, 1));
  EXPECT_TRUE(KPlatIsBadReadPtr(nullptr, 1));
  EXPECT_FALSE(KPlatIsBadReadPtr(nullptr, 0));
  // Read-only memory: the text of a string literal.
  static const char literal[] = "read only";
  EXPECT_FALSE(KPlatIsBadReadPtr(literal, sizeof literal));
  EXPECT_TRUE(KPlatIsBadWritePtr(const_cast<char *>(reinterpret_cast<const char *>(&KPlatIsBadReadPtr)), 1));
  // Wrapping ranges are bad.
  EXPECT_TRUE(KPlatIsBadReadPtr(reinterpret_cast<void *>(~uintptr_t{0} - 2), 8));
  void *direct = KPlatAllocate(3 * page, 1);
  ASSERT_NE(direct, nullptr);
  EXPECT_FALSE(KPlatIsBadWritePtr(direct, 3 * page));
  KPlatRelease(direct, 3 * page);
}

TEST(PlatformErrors, ErrnoMapsToWindowsCodes) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {{0, 0}, {ENOENT, 2}, {EACCES, 5}, {EEXIST, 183}, {ENOMEM, 8}, {EINVAL, 87}, {ENOSPC, 112},
               {EBADF, 6}, {ENOTEMPTY, 145}};
  for (const Case &c : cases) EXPECT_EQ(KPlatErrnoToWin(c.err), c.code) << c.err;
  // Per thread: one thread's value is not another's. The two threads make
  // no system call between setting and reading (on Windows starting and
  // joining a thread may set the caller's own last error).
  std::atomic<int> step{0};
  uint32_t mine = 0, other = 99;
  std::thread setter([&] {
    KPlatSetLastError(5);
    step = 1;
    while (step.load() != 2) {
    }
    mine = KPlatGetLastError();
  });
  std::thread reader([&] {
    KPlatSetLastError(0);
    while (step.load() != 1) {
    }
    other = KPlatGetLastError();
    step = 2;
  });
  setter.join();
  reader.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(mine, 5u);
}

namespace {

// Whether a tracer (strace, a debugger) is attached, read here on its own.
bool Traced() {
#ifdef _WIN32
  return IsDebuggerPresent() != 0;
#endif
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  return false;
}

// What `write` puts on the standard error stream.
template <typename Write> std::string CaptureStderr(const std::string &folder, Write write) {
  const std::string path = folder + "/stderr.txt";
  fflush(stderr);
  int saved = dup(2);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  write();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(PlatformDebugOutput, SilentByDefaultAndEnvironmentTargets) {
  ktest::TempFolder folder("kiln-platform");
  ASSERT_FALSE(folder.path().empty());
  std::string captured;
  KPlatSetDebugOutputSink([](void *ctx, const char *t) { *static_cast<std::string *>(ctx) += t; }, &captured);
  KPlatOutputDebugString("one\n");
  KPlatOutputDebugString("two\n");
  EXPECT_EQ(captured, "one\ntwo\n");
  KPlatSetDebugOutputSink(nullptr, nullptr);

  std::string path = folder.path() + "/debug_output.txt";
  ktest::SetEnv("KILN_DEBUG_OUTPUT", path.c_str());
  KPlatOutputDebugString("to a file\n");
  ktest::UnsetEnv("KILN_DEBUG_OUTPUT");
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "to a file\n");

  // Without a sink or a target the text goes to the standard error stream
  // only while a debugger (any tracer) is attached, and nowhere otherwise.
  const bool traced = Traced();
  EXPECT_EQ(KPlatIsDebuggerPresent() != 0, traced);
  EXPECT_EQ(CaptureStderr(folder.path(), [] { KPlatOutputDebugString("nowhere\n"); }), traced ? "nowhere\n" : "");
  ktest::SetEnv("KILN_DEBUG_OUTPUT", "stderr");
  EXPECT_EQ(CaptureStderr(folder.path(), [] { KPlatOutputDebugString("asked for\n"); }), "asked for\n");
  ktest::UnsetEnv("KILN_DEBUG_OUTPUT");
}

TEST(PlatformProcess, IdentityAndTime) {
  char path[260];
  uint32_t length = KPlatGetModuleFileName(path, sizeof path);
  ASSERT_GT(length, 0u);
  EXPECT_NE(std::string(path).find("test_core"), std::string::npos);
  char tiny[5];
  EXPECT_EQ(KPlatGetModuleFileName(tiny, sizeof tiny), 4u);
  EXPECT_EQ(strlen(tiny), 4u);
  EXPECT_NE(KPlatGetCurrentThreadId(), 0u);
  EXPECT_TRUE(KPlatIsNtFamily());

  uint32_t before = KPlatGetTickCount();
  KPlatSleep(30);
  uint32_t elapsed = KPlatGetTickCount() - before;
#ifdef _WIN32
  EXPECT_GE(elapsed, 29u - 16u);  // the tick count moves in steps of the 15.6 ms timer there
#else
  EXPECT_GE(elapsed, 29u);
#endif
  EXPECT_LT(elapsed, 2000u);
  KPLAT_SYSTEMTIME now;
  KPlatGetLocalTime(&now);
  EXPECT_GE(now.wYear, 2024);
  EXPECT_GE(now.wMonth, 1);
  EXPECT_LE(now.wMonth, 12);
  EXPECT_LT(now.wMilliseconds, 1000);
}

TEST(PlatformSystem, InformationHasTheWindowsMeaning) {
  KPLAT_SYSTEM_INFO info;
  KPlatGetSystemInfo(&info);
#if defined(__x86_64__)
  EXPECT_EQ(info.dwOemId & 0xFFFF, 9u);
  EXPECT_EQ(info.dwProcessorType, 8664u);
#elif defined(__i386__)
  EXPECT_EQ(info.dwOemId & 0xFFFF, 0u);
  EXPECT_EQ(info.dwProcessorType, 586u);
#endif
  EXPECT_EQ(info.dwPageSize, 4096u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_NE(info.dwActiveProcessorMask, 0u);
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
  KPLAT_MEMORYSTATUS status;
  KPlatGlobalMemoryStatus(&status);
  EXPECT_GT(status.dwTotalPhys, 0u);
  EXPECT_LE(status.dwAvailPhys, status.dwTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  // A 32-bit process has 2 to 4 GiB of address space, a 64-bit one terabytes.
  if (sizeof(void *) == 8)
    EXPECT_GT(status.dwTotalVirtual, 1ull << 40);
  else
    EXPECT_GE(status.dwTotalVirtual, 1ull << 31);
}

TEST(PlatformResources, StringTableLookUp) {
  static const KPLAT_STRING_RESOURCE table[] = {{100, "hello"}, {101, "a longer string"}};
  KPlatRegisterStringTable(table, 2);
  char buffer[8];
  EXPECT_EQ(KPlatLoadString(100, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(KPlatLoadString(101, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "a longe");
  EXPECT_EQ(KPlatLoadString(102, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(KPlatGetLastError(), 1814u);
  KPlatRegisterStringTable(nullptr, 0);
  EXPECT_EQ(KPlatLoadString(100, buffer, sizeof buffer), 0);
}

TEST(PlatformCritSect, RecursiveAndTryEnter) {
  KPLAT_CRITICAL_SECTION cs;
  KPlatInitializeCriticalSection(&cs);
  KPlatEnterCriticalSection(&cs);
  EXPECT_TRUE(KPlatTryEnterCriticalSection(&cs));
  int otherGot = -1;
  std::thread([&] { otherGot = KPlatTryEnterCriticalSection(&cs); }).join();
  EXPECT_EQ(otherGot, 0);
  KPlatLeaveCriticalSection(&cs);
  KPlatLeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = KPlatTryEnterCriticalSection(&cs);
    if (otherGot) KPlatLeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(otherGot, 1);
  KPlatDeleteCriticalSection(&cs);
}
