// Library threads and their table, suspended starts, priorities, and
// starting other programs.
#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatThread.h"
#include "KThread.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

// Thread start blocks come from the library heap.
const bool kHeapStarted = (KMemInitialize(), true);

std::vector<KTHREADENTRY> Table() {
  std::vector<KTHREADENTRY> entries(KTHREAD_TABLE_SIZE);
  entries.resize(KThreadGetTable(entries.data(), KTHREAD_TABLE_SIZE));
  return entries;
}

uint32_t WaitForGate(void *argument) {
  auto *gate = static_cast<KEvent *>(argument);
  return gate->Wait(10000) == KWAIT_OBJECT_0 ? 7 : 8;
}

uint32_t MarkRun(void *argument) {
  static_cast<std::atomic<int> *>(argument)->fetch_add(1);
  return 0;
}

// The table is process-wide and its first entries come from the first
// creation, so these checks run in a fresh child process.
class ThreadTableDeathTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int ReadThreadProvider(uint32_t *threadId, uint32_t *threadHandle) {
  *threadId = 4242;
  *threadHandle = 0x1234;
  return 1;
}

TEST_F(ThreadTableDeathTest, FirstCreationRecordsMainAndTheReadThreadThenTheNewThread) {
  EXPECT_EXIT(
      {
        KOptSetReadThreadProvider(ReadThreadProvider);
        KEvent gate(1, 0);
        uint32_t id = 0;
        void *thread = KThreadCreate(WaitForGate, &gate, &id, 0, "a name longer than fifteen");
        std::vector<KTHREADENTRY> table = Table();
        bool good = thread && table.size() == 3 && strcmp(table[0].name, "main") == 0 &&
                    table[0].threadId == KPlatGetCurrentThreadId() && table[0].threadHandle == nullptr &&
                    strcmp(table[1].name, "CdThreadProc") == 0 && table[1].threadId == 4242 &&
                    table[1].threadHandle == reinterpret_cast<void *>(uintptr_t{0x1234}) &&
                    strcmp(table[2].name, "a name longer t") == 0 && table[2].threadId == id &&
                    table[2].threadHandle == thread && table[2].inUse == 1 && table[2].createdSuspended == 0;
        gate.Set();
        KHandle owned(thread);
        uint32_t exitCode = 0;
        good = good && owned.Wait(5000) == KWAIT_OBJECT_0 && KPlatGetExitCodeThread(thread, &exitCode) && exitCode == 7;
        good = good && Table().size() == 2;  // the thread's entry went with it
        _exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The archive module answers option 8 by starting its read thread, itself
// a library thread: the first creation must not wait for itself, nor list
// the read thread twice.
KEvent *g_readThreadStop;
void *g_readThread;
uint32_t g_readThreadId;

int StartingReadThreadProvider(uint32_t *threadId, uint32_t *threadHandle) {
  if (!g_readThread) g_readThread = KThreadCreate(WaitForGate, g_readThreadStop, &g_readThreadId, 0, "CdThreadProc");
  *threadId = g_readThreadId;
  *threadHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_readThread));
  return g_readThread != nullptr;
}

TEST_F(ThreadTableDeathTest, AReadThreadStartedByTheOptionIsListedOnce) {
  EXPECT_EXIT(
      {
        KEvent stop(1, 0);
        g_readThreadStop = &stop;
        KOptSetReadThreadProvider(StartingReadThreadProvider);
        KEvent gate(1, 0);
        KHandle thread(KThreadCreate(WaitForGate, &gate, nullptr, 0, "worker"));
        std::vector<KTHREADENTRY> table = Table();
        bool good = thread.IsValid() && table.size() == 3 && strcmp(table[0].name, "main") == 0 &&
                    strcmp(table[1].name, "CdThreadProc") == 0 && table[1].threadId == g_readThreadId &&
                    strcmp(table[2].name, "worker") == 0;
        gate.Set();
        stop.Set();
        good = good && thread.Wait(5000) == KWAIT_OBJECT_0 && KPlatWaitForSingleObject(g_readThread, 5000) == 0;
        _exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadTableDeathTest, WithoutTheArchiveModuleOnlyMainComesFirst) {
  EXPECT_EXIT(
      {
        std::atomic<int> runs{0};
        KThreadHandle thread;
        bool good = thread.Start(MarkRun, &runs) && thread.Wait(5000) == KWAIT_OBJECT_0 && runs.load() == 1;
        std::vector<KTHREADENTRY> table = Table();
        good = good && table.size() == 1 && strcmp(table[0].name, "main") == 0;
        _exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A full table refuses the 129th entry; the thread runs all the same.
TEST_F(ThreadTableDeathTest, AThreadBeyondTheTableRunsUntracked) {
  EXPECT_EXIT(
      {
        KEvent gate(1, 0);
        std::vector<KHandle> threads;
        for (int i = 0; i < KTHREAD_TABLE_SIZE - 1; ++i)
          threads.emplace_back(KThreadCreate(WaitForGate, &gate, nullptr, 0, "held"));
        bool good = Table().size() == KTHREAD_TABLE_SIZE;  // main + 127
        std::atomic<int> runs{0};
        uint32_t id = 0;
        KHandle extra(KThreadCreate(MarkRun, &runs, &id, 0, "extra"));
        good = good && extra.IsValid() && id != 0 && extra.Wait(5000) == KWAIT_OBJECT_0 && runs.load() == 1;
        std::vector<KTHREADENTRY> table = Table();
        good = good && table.size() == KTHREAD_TABLE_SIZE;
        for (auto &entry : table) good = good && entry.threadId != id;
        gate.Set();
        for (auto &thread : threads) good = good && thread.Wait(5000) == KWAIT_OBJECT_0;
        good = good && Table().size() == 1;
        _exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Thread, ASuspendedThreadWaitsUntilResumed) {
  std::atomic<int> runs{0};
  uint32_t id = 0;
  KHandle thread(KThreadCreateSuspended(MarkRun, &runs, &id, 0, "sleeper"));
  ASSERT_TRUE(thread.IsValid());
  bool found = false;
  for (auto &entry : Table())
    if (entry.threadId == id) found = entry.createdSuspended == 1 && strcmp(entry.name, "sleeper") == 0;
  EXPECT_TRUE(found);
  EXPECT_EQ(thread.Wait(50), KWAIT_TIMEOUT);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(KThreadResume(thread.Get()), 1u);
  EXPECT_EQ(thread.Wait(5000), KWAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(KThreadCreate(nullptr, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

TEST(Thread, PriorityOfTheCurrentThread) {
  // On a thread of its own: a lowered priority cannot always be raised again.
  std::thread([] {
    EXPECT_NE(KThreadGetPriority(), 0x7FFFFFFF);
    // Going down to idle is always allowed.
    EXPECT_TRUE(KThreadSetPriority(KTHREAD_PRIORITY_IDLE));
    EXPECT_EQ(KThreadGetPriority(), KTHREAD_PRIORITY_IDLE);
    // Going up succeeds whether the system lets it happen or it is ignored.
    EXPECT_TRUE(KThreadSetPriority(KTHREAD_PRIORITY_LOWEST));
    int32_t now = KThreadGetPriority();
    EXPECT_TRUE(now == KTHREAD_PRIORITY_LOWEST || now == KTHREAD_PRIORITY_IDLE) << now;
    EXPECT_FALSE(KThreadSetPriority(5));
    EXPECT_EQ(KPlatGetLastError(), 87u);
    EXPECT_EQ(KThreadGetPriority(), now);
  }).join();
}

// --- other programs -------------------------------------------------------------------------

void Signal(void *event) { static_cast<KEvent *>(event)->Set(); }

TEST(RunProgram, AProgramThatStartsCallsBackOnceItHasEnded) {
  KEvent ended(1, 0);
  ASSERT_EQ(KRunProgram(LOCK_CHILD_PROGRAM, "child exit 0", Signal, &ended), 1);
  EXPECT_EQ(ended.Wait(10000), KWAIT_OBJECT_0);
  // Without a call-back it only has to start; no command line runs the path.
  EXPECT_EQ(KRunProgram(LOCK_CHILD_PROGRAM, nullptr, nullptr, nullptr), 1);
  // Without a path the command line's first word names the program.
  ended.Reset();
  std::string line = std::string("\"") + LOCK_CHILD_PROGRAM + "\" exit 3";
  ASSERT_EQ(KRunProgram(nullptr, line.c_str(), Signal, &ended), 1);
  EXPECT_EQ(ended.Wait(10000), KWAIT_OBJECT_0);
}

TEST(RunProgram, AProgramThatCannotStartGivesZeroAndNoCallBack) {
  KEvent called(1, 0);
  EXPECT_EQ(KRunProgram("/nonexistent/kiln/program", "program", Signal, &called), 0);
  EXPECT_EQ(KErrGetLastError(), 2u);
  EXPECT_EQ(KRunProgram("/nonexistent/kiln/program", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(called.Wait(100), KWAIT_TIMEOUT);
  // A path longer than the 1040 units the conversion allows is refused
  // rather than cut.
  std::string longPath(1100, 'a');
  EXPECT_EQ(KRunProgram(longPath.c_str(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KErrGetLastError(), 87u);
}

// The command line is split as Windows programs split theirs, and no shell
// ever sees it.
TEST(RunProgram, SplitsTheCommandLineAsWindowsDoes) {
  struct Case {
    const char *arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"\"two words\" x", {"two words", "x"}},
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},                       // backslashes not before a quote stay
      {"\"a\\\"b\" \\\\\"c d\"", {"a\"b", "\\c d"}},           // 2n+1 and 2n backslashes before quotes
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},                  // "" inside quotes
      {"$(touch x) ;|&", {"$(touch", "x)", ";|&"}},
  };
  std::string output = std::string(KILN_TEST_BINARY_DIR) + "/lock-args-" + std::to_string(ktest::ProcessId()) + ".txt";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string line = "child args \"" + output + "\" " + c.arguments;
    KEvent ended(1, 0);
    ASSERT_EQ(KRunProgram(LOCK_CHILD_PROGRAM, line.c_str(), Signal, &ended), 1);
    ASSERT_EQ(ended.Wait(10000), KWAIT_OBJECT_0);
    std::vector<std::string> seen;
    FILE *file = fopen(output.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char buffer[256];
    while (fgets(buffer, sizeof buffer, file)) seen.emplace_back(buffer, strcspn(buffer, "\n"));
    fclose(file);
    std::remove(output.c_str());
    EXPECT_EQ(seen, c.expected);
  }
}

// The started program inherits none of our descriptors, not even one that
// was opened without close-on-exec; its standard streams are the ones it
// shares with us.
TEST(RunProgram, TheProgramInheritsNoDescriptor) {
#ifdef _WIN32
  // An inheritable handle to a marker file of a size the child knows.
  const std::string marker = std::string(KILN_TEST_BINARY_DIR) + "/lock-marker-" +
                             std::to_string(ktest::ProcessId()) + ".bin";
  ASSERT_TRUE(ktest::WriteFile(marker, std::string(4321, 'm')));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE leakedHandle = CreateFileA(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(leakedHandle, INVALID_HANDLE_VALUE);
  const uintptr_t leaked = reinterpret_cast<uintptr_t>(leakedHandle);
#else
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
#endif
  std::string output = std::string(KILN_TEST_BINARY_DIR) + "/lock-fd-" + std::to_string(ktest::ProcessId()) + ".txt";
  auto seenBy = [&](auto fd) {
    std::string line = "child descriptor \"" + output + "\" " + std::to_string(fd);
    KEvent ended(1, 0);
    if (KRunProgram(LOCK_CHILD_PROGRAM, line.c_str(), Signal, &ended) != 1) return std::string("not started");
    if (ended.Wait(10000) != KWAIT_OBJECT_0) return std::string("not ended");
    char buffer[32] = {};
    FILE *file = fopen(output.c_str(), "r");
    if (!file) return std::string("no output");
    if (!fgets(buffer, sizeof buffer, file)) buffer[0] = 0;
    fclose(file);
    std::remove(output.c_str());
    return std::string(buffer, strcspn(buffer, "\n"));
  };
  EXPECT_EQ(seenBy(leaked), "closed");
#ifdef _WIN32
  CloseHandle(leakedHandle);
  std::remove(marker.c_str());
#else
  EXPECT_EQ(seenBy(2), "open");
  close(leaked);
#endif
}

} // namespace
