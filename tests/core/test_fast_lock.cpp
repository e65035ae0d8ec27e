// test_fast_lock.cpp - the lock behind critical sections and the heap: the
// owner may enter it again, and it keeps threads out of each other's way
// while some of them sleep on it.
#include "KPlatFastLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(FastLockTest, OwnerEntersAgainAndOthersWaitForTheLastLeave) {
  KPLAT_FAST_LOCK lock;
  KPlatInitializeFastLock(&lock);
  KPlatEnterFastLock(&lock);
  KPlatEnterFastLock(&lock);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    KPlatEnterFastLock(&lock);
    entered = true;
    KPlatLeaveFastLock(&lock);
  });
  KPlatLeaveFastLock(&lock);
  // Still held once: the other thread must not get in (it spins, then sleeps).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  KPlatLeaveFastLock(&lock);
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(lock.state, 0u);
}

TEST(FastLockTest, ThreadsNeverOverlapInside) {
  KPLAT_FAST_LOCK lock;
  KPlatInitializeFastLock(&lock);
  constexpr int kThreads = 4, kRounds = 20000;
  int inside = 0, overlaps = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        KPlatEnterFastLock(&lock);
        if (inside++) ++overlaps;
        if (i % 64 == t) {
          KPlatEnterFastLock(&lock);  // nested, as a report raised under the lock may do
          ++total;
          KPlatLeaveFastLock(&lock);
        }
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // long holds make waiters sleep
        ++total;
        --inside;
        KPlatLeaveFastLock(&lock);
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  long nested = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) nested += i % 64 == t;
  EXPECT_EQ(total, long(kThreads) * kRounds + nested);
  EXPECT_EQ(lock.state, 0u);
}

}  // namespace
