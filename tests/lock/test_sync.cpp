// Events, semaphores, mutexes and the waits on them, the holders, and a named
// mutex shared with a second process.
#include "KErr.h"
#include "KMem.h"
#include "KPlatBase.h"
#include "KThread.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const bool kHeapStarted = (KMemInitialize(), true);

TEST(Event, AutoResetReleasesOneWaiterManualResetReleasesAll) {
  for (int manual : {0, 1}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    KEvent event(manual, 0);
    ASSERT_TRUE(event.IsValid());
    std::atomic<int> released{0};
    std::thread a([&] { released += event.Wait(500) == KWAIT_OBJECT_0; });
    std::thread b([&] { released += event.Wait(500) == KWAIT_OBJECT_0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(event.Set());
    a.join();
    b.join();
    EXPECT_EQ(released.load(), manual ? 2 : 1);
    // Afterwards: manual stays signalled until reset; auto was used up.
    EXPECT_EQ(event.Wait(0), manual ? KWAIT_OBJECT_0 : KWAIT_TIMEOUT);
    EXPECT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), KWAIT_TIMEOUT);
  }
}

// Who a Set releases is settled when it is set: a Reset right after it, or
// the setter's own wait, cannot take the release back from a sleeping waiter.
TEST(Event, SetReleasesTheThreadsAsleepAtThatMoment) {
  for (int round = 0; round < 5; ++round) {
    KEvent manual(1, 0);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { released += manual.Wait(5000) == KWAIT_OBJECT_0; });
    std::this_thread::sleep_for(50ms);
    manual.Set();
    manual.Reset();
    for (auto &waiter : waiters) waiter.join();
    EXPECT_EQ(released.load(), 4) << "round " << round;

    KEvent automatic(0, 0);
    uint32_t sleeper = 0;
    std::thread thread([&] { sleeper = automatic.Wait(5000); });
    std::this_thread::sleep_for(50ms);
    automatic.Set();
    EXPECT_EQ(automatic.Wait(0), KWAIT_TIMEOUT) << "the setter took the signal of a sleeping waiter";
    thread.join();
    EXPECT_EQ(sleeper, KWAIT_OBJECT_0);
    EXPECT_EQ(automatic.Wait(0), KWAIT_TIMEOUT);  // used up by the sleeper
  }
}

// A thread asleep on a semaphore or a mutex wakes when it is released, long
// before its time-out.
TEST(Wait, ReleasingASemaphoreOrAMutexWakesItsWaiter) {
  KSemaphore semaphore(0, 1);
  KMutex mutex;
  ASSERT_EQ(mutex.Wait(0), KWAIT_OBJECT_0);
  std::atomic<int> semaphoreResult{-1}, mutexResult{-1};
  const auto start = std::chrono::steady_clock::now();
  std::thread onSemaphore([&] { semaphoreResult = static_cast<int>(semaphore.Wait(20000)); });
  std::thread onMutex([&] {
    mutexResult = static_cast<int>(mutex.Wait(20000));
    if (mutexResult == KWAIT_OBJECT_0) mutex.Release();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(semaphore.Release(1));
  EXPECT_TRUE(mutex.Release());
  onSemaphore.join();
  onMutex.join();
  EXPECT_EQ(semaphoreResult.load(), static_cast<int>(KWAIT_OBJECT_0));
  EXPECT_EQ(mutexResult.load(), static_cast<int>(KWAIT_OBJECT_0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Semaphore, CountsDownAndRefusesReleasePastItsMaximum) {
  KSemaphore semaphore(2, 3);
  EXPECT_EQ(semaphore.Wait(0), KWAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(0), KWAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(20), KWAIT_TIMEOUT);
  EXPECT_TRUE(semaphore.Release(3));
  EXPECT_FALSE(semaphore.Release(1));
  EXPECT_EQ(KPlatGetLastError(), 298u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore.Wait(0), KWAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(0), KWAIT_TIMEOUT);

  KSemaphore bad(4, 3);
  EXPECT_FALSE(bad.IsValid());
}

TEST(Mutex, IsRecursiveOwnedByOneThreadAndAbandonedWhenItsOwnerEnds) {
  KMutex mutex;
  ASSERT_TRUE(mutex.IsValid());
  EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0);
  EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0);
  auto otherGets = [&] {
    uint32_t result = 0;
    std::thread([&] {
      result = mutex.Wait(0);
      if (result == KWAIT_OBJECT_0) mutex.Release();
    }).join();
    return result;
  };
  EXPECT_EQ(otherGets(), KWAIT_TIMEOUT);
  std::thread([&] { EXPECT_FALSE(mutex.Release()); EXPECT_EQ(KPlatGetLastError(), 288u); }).join();
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(otherGets(), KWAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(otherGets(), KWAIT_OBJECT_0);
  EXPECT_FALSE(mutex.Release());

  std::thread([&] { EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0); }).join();  // ends owning it
  EXPECT_EQ(mutex.Wait(1000), KWAIT_ABANDONED_0);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(otherGets(), KWAIT_OBJECT_0);
}

TEST(Wait, AnyGivesTheFirstReadyIndexAllWaitsForEveryObject) {
  KEvent first(1, 0), second(1, 0);
  KMutex mutex;
  void *handles[] = {first.Get(), second.Get(), mutex.Get()};
  EXPECT_EQ(KWaitMultiple(2, handles, 0, 0), KWAIT_TIMEOUT);
  second.Set();
  EXPECT_EQ(KWaitMultiple(2, handles, 0, 0), KWAIT_OBJECT_0 + 1);
  // Wait-all takes nothing until everything is ready: the mutex stays free.
  EXPECT_EQ(KWaitMultiple(3, handles, 1, 20), KWAIT_TIMEOUT);
  std::thread([&] { EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0); mutex.Release(); }).join();

  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    first.Set();
  });
  EXPECT_EQ(KWaitMultiple(3, handles, 1, 2000), KWAIT_OBJECT_0);
  setter.join();
  std::thread([&] { EXPECT_EQ(mutex.Wait(0), KWAIT_TIMEOUT); }).join();  // now ours
  EXPECT_TRUE(mutex.Release());
}

TEST(Wait, RefusesMoreThan64HandlesAndBadHandles) {
  void *handles[65] = {};
  KEvent event(1, 1);
  for (auto &handle : handles) handle = event.Get();
  EXPECT_EQ(KWaitMultiple(64, handles, 0, 0), KWAIT_OBJECT_0);
  EXPECT_EQ(KWaitMultiple(65, handles, 0, 0), KWAIT_FAILED);
  const KHandle *holders[65];
  for (auto &holder : holders) holder = &event;
  EXPECT_EQ(KWaitMultipleHolders(65, holders, 0, 0), KWAIT_FAILED);

  void *bad = reinterpret_cast<void *>(uintptr_t{0x7FFFFFF0});
  EXPECT_EQ(KWaitMultiple(1, &bad, 0, 0), KWAIT_FAILED);
  EXPECT_EQ(KPlatGetLastError(), 6u);
}

// Waiting for all of a list that names one object twice is refused, as on
// Windows, and takes nothing: otherwise a semaphore would be counted below
// zero and a mutex owned once more than it is released.
TEST(Wait, AllRefusesOneObjectNamedTwice) {
  KEvent event(1, 1);
  KSemaphore semaphore(2, 2);
  KMutex mutex;
  KHandle copy;
  copy = semaphore;  // another handle on the same semaphore
  void *twice[][2] = {{event.Get(), event.Get()}, {semaphore.Get(), semaphore.Get()},
                      {mutex.Get(), mutex.Get()}, {semaphore.Get(), copy.Get()}};
  for (auto &handles : twice) {
    KPlatSetLastError(0);
    EXPECT_EQ(KWaitMultiple(2, handles, 1, 0), KWAIT_FAILED);
    EXPECT_EQ(KPlatGetLastError(), 87u);
    EXPECT_EQ(KWaitMultiple(2, handles, 0, 0), KWAIT_OBJECT_0);  // any one of them: fine
  }
  // The two wait-any calls on the semaphore took one count each, nothing more.
  EXPECT_EQ(semaphore.Wait(0), KWAIT_TIMEOUT);
  EXPECT_TRUE(semaphore.Release(2));
  EXPECT_FALSE(semaphore.Release(1));
  // The wait-any call owns the mutex once: one release frees it.
  std::thread([&] { EXPECT_EQ(mutex.Wait(0), KWAIT_TIMEOUT); }).join();
  EXPECT_TRUE(mutex.Release());
  std::thread([&] { EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0); mutex.Release(); }).join();
}

TEST(Wait, HoldersSkipNullAndEmptyOnesAndTheIndexCountsOnlyThePassed) {
  KEvent a(1, 0), b(1, 0), c(1, 0);
  KHandle empty;
  b.Set();
  const KHandle *holders[] = {&a, nullptr, &empty, &b, &c};
  EXPECT_EQ(KWaitMultipleHolders(5, holders, 0, 0), KWAIT_OBJECT_0 + 1);  // b is the second passed
  b.Reset();
  c.Set();
  EXPECT_EQ(KWaitMultipleHolders(5, holders, 0, 0), KWAIT_OBJECT_0 + 2);
  a.Set();
  b.Set();
  EXPECT_EQ(KWaitMultipleHolders(5, holders, 1, 0), KWAIT_OBJECT_0);
}

TEST(Handle, CopiesDuplicateAndOutliveTheOriginal) {
  KEvent copy(0, 0);
  {
    KEvent original(1, 0);
    copy = original;  // closes copy's own event, duplicates the original's
    EXPECT_NE(copy.Get(), original.Get());
    original.Set();
  }
  EXPECT_EQ(copy.Wait(0), KWAIT_OBJECT_0);  // the same (manual) event, still alive
  KHandle moved(std::move(copy));
  EXPECT_FALSE(copy.IsValid());
  EXPECT_TRUE(moved.IsValid());
  moved.Close();
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(moved.Wait(0), KWAIT_FAILED);
}

// --- a named mutex and a second process ---------------------------------------------------

std::string UniqueName(const char *what) {
  return std::string("kiln-test-") + what + "-" + std::to_string(ktest::ProcessId());
}

std::string FlagPath(const char *what) {
  return std::string(KILN_TEST_BINARY_DIR) + "/" + UniqueName(what) + ".flag";
}

bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 5000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void SetEvent(void *event) { static_cast<KEvent *>(event)->Set(); }

TEST(NamedMutex, IsSharedWithAnotherProcessAndAbandonedWhenItDies) {
  std::string name = UniqueName("mutex");
  KMutex mutex(0, name.c_str());
  ASSERT_TRUE(mutex.IsValid());
  EXPECT_EQ(KPlatGetLastError(), 0u);
  {
    KMutex again(1, name.c_str());  // opens the same one; no initial ownership
    EXPECT_TRUE(again.IsValid());
    EXPECT_EQ(KPlatGetLastError(), 183u);
    KMutex opened(name.c_str());
    EXPECT_TRUE(opened.IsValid());
  }
  EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());

  // The child takes it, holds it for a while and releases it.
  std::string flag = FlagPath("hold");
  std::string line = std::string("child hold ") + name + " \"" + flag + "\" 300";
  KEvent ended(1, 0);
  ASSERT_EQ(KRunProgram(LOCK_CHILD_PROGRAM, line.c_str(), SetEvent, &ended), 1);
  ASSERT_TRUE(WaitForFile(flag));
  EXPECT_EQ(mutex.Wait(0), KWAIT_TIMEOUT);
  EXPECT_EQ(mutex.Wait(5000), KWAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(ended.Wait(5000), KWAIT_OBJECT_0);
  std::remove(flag.c_str());

  // The child takes it and dies owning it.
  flag = FlagPath("abandon");
  line = std::string("child abandon ") + name + " \"" + flag + "\"";
  ended.Reset();
  ASSERT_EQ(KRunProgram(LOCK_CHILD_PROGRAM, line.c_str(), SetEvent, &ended), 1);
  ASSERT_EQ(ended.Wait(5000), KWAIT_OBJECT_0);
  EXPECT_TRUE(WaitForFile(flag));
  std::remove(flag.c_str());
  EXPECT_EQ(mutex.Wait(1000), KWAIT_ABANDONED_0);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(mutex.Wait(0), KWAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());

  // The dead child's open handle does not keep the name alive.
  mutex.Close();
  KMutex gone(name.c_str());
  EXPECT_FALSE(gone.IsValid());
}

TEST(NamedMutex, ItsCreatorCanOwnItFromTheStartAndTimedWaitsEnd) {
  std::string name = UniqueName("owned");
  KMutex mutex(1, name.c_str());
  ASSERT_TRUE(mutex.IsValid());
  std::thread([&] {
    KMutex other(name.c_str());
    EXPECT_EQ(other.Wait(0), KWAIT_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.Wait(100), KWAIT_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 95ms);
    EXPECT_LT(waited, 3s);
  }).join();
  EXPECT_TRUE(mutex.Release());
  std::thread([&] {
    KMutex other(name.c_str());
    EXPECT_EQ(other.Wait(0), KWAIT_OBJECT_0);
    EXPECT_TRUE(other.Release());
  }).join();
}

TEST(NamedMutex, OpeningANameThatDoesNotExistLeavesTheHolderEmpty) {
  KMutex mutex(UniqueName("missing").c_str());
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(mutex.Open(UniqueName("missing").c_str()), nullptr);
  std::string made = UniqueName("made");
  KMutex keeper(0, made.c_str());
  EXPECT_TRUE(mutex.Create(0, made.c_str()));
  EXPECT_NE(mutex.Open(made.c_str()), nullptr);
  keeper.Close();
  mutex.Close();
  KMutex gone(made.c_str());  // it went with its last handle
  EXPECT_FALSE(gone.IsValid());
}

// Named mutexes are tried, not waited for: wait-all gives back the ones it
// got when another is busy, and wait-any reports the free one.
TEST(NamedMutex, WaitAllTakesEveryNamedMutexOrNone) {
  KMutex a(0, UniqueName("all-a").c_str()), b(0, UniqueName("all-b").c_str());
  KEvent bTaken(1, 0), letGo(1, 0);
  std::thread holder([&] {
    EXPECT_EQ(b.Wait(0), KWAIT_OBJECT_0);
    bTaken.Set();
    letGo.Wait(5000);
    b.Release();
  });
  ASSERT_EQ(bTaken.Wait(5000), KWAIT_OBJECT_0);
  void *handles[] = {a.Get(), b.Get()};
  EXPECT_EQ(KWaitMultiple(2, handles, 1, 30), KWAIT_TIMEOUT);
  EXPECT_EQ(KWaitMultiple(2, handles, 0, 0), KWAIT_OBJECT_0);  // a is free
  EXPECT_TRUE(a.Release());
  std::thread([&] {
    EXPECT_EQ(a.Wait(0), KWAIT_OBJECT_0);  // nobody kept a
    a.Release();
  }).join();
  letGo.Set();
  EXPECT_EQ(KWaitMultiple(2, handles, 1, 5000), KWAIT_OBJECT_0);
  holder.join();
  EXPECT_TRUE(a.Release());
  EXPECT_TRUE(b.Release());
}

} // namespace
