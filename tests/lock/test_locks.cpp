// Critical sections, static locks and the reader/writer lock: exclusion,
// reader groups, TryEnter in each state, and an invariant under contention.
#include "KLock.h"
#include "KPlatBase.h"
#include "lock_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs `body` on a thread and waits for it: for checks that must come from
// a thread other than the lock's holder.
template <typename Body> auto OnOtherThread(Body body) {
  decltype(body()) result{};
  std::thread([&] { result = body(); }).join();
  return result;
}

// Waits up to two seconds for a condition another thread makes true.
template <typename Condition> bool Eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(CritSect, IsRecursiveAndTryEnterFailsOnlyForOtherThreadsWhileHeld) {
  KCritSect section;
  section.Enter();
  EXPECT_TRUE(section.TryEnter());  // the owner may enter again
  EXPECT_FALSE(OnOtherThread([&] { return section.TryEnter(); }));
  section.Leave();
  EXPECT_FALSE(OnOtherThread([&] { return section.TryEnter(); }));
  section.Leave();
  EXPECT_TRUE(OnOtherThread([&] {
    int got = section.TryEnter();
    if (got) section.Leave();
    return got;
  }));
}

// A module global needs no constructor to run: this does not compile
// unless the lock is constant-initialised.
constinit KStaticLock g_moduleLock;

TEST(StaticLock, AGlobalIsReadyBeforeAnyConstructorRuns) {
  g_moduleLock.Enter();  // created by whichever first call comes
  g_moduleLock.Leave();
  EXPECT_EQ(g_moduleLock.Enter(), 0);
  g_moduleLock.Leave();
}

TEST(StaticLock, ExactlyOneOfManyFirstCallersCreatesItAndAllExclude) {
  KStaticLock lock;  // all-zero storage, as a module global starts
  constexpr int kThreads = 8;
  std::atomic<int> creators{0}, waiting{0};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      waiting.fetch_add(1);
      while (waiting.load() < kThreads) {
      }
      for (int i = 0; i < 2000; ++i) {
        if (lock.Enter()) creators.fetch_add(1);
        ++counter;
        lock.Leave();
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(creators.load(), 1);
  EXPECT_EQ(counter, kThreads * 2000L);
  EXPECT_EQ(lock.Enter(), 0);
  lock.Leave();
}

TEST(RWLock, ReadersShareTheLockAndAWriterWaitsUntilBothHaveLeft) {
  KRWLock lock;
  std::atomic<int> step{0};
  std::atomic<bool> writerIn{false};
  lock.Enter(0);
  // A second reader gets in while the first is still inside.
  std::thread second([&] {
    lock.Enter(0);
    step = 1;
    while (step.load() < 2) std::this_thread::sleep_for(1ms);
    lock.Leave(0);
  });
  ASSERT_TRUE(Eventually([&] { return step.load() == 1; }));

  std::thread writer([&] {
    lock.Enter(1);
    writerIn = true;
    lock.Leave(1);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writerIn.load());
  lock.Leave(0);  // one reader left, one still inside
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writerIn.load());
  step = 2;       // the second leaves too
  second.join();
  EXPECT_TRUE(Eventually([&] { return writerIn.load(); }));
  writer.join();
}

// Readers that queue behind a writer form one group: the first obtains the
// lock for all and lets the others in at once, not after a wait's time-out.
TEST(RWLock, AGroupOfReadersQueuedBehindAWriterEntersTogether) {
  KRWLock lock;
  lock.Enter(1);
  std::atomic<int> inside{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      lock.Enter(0);
      ++inside;
      while (!done.load()) std::this_thread::sleep_for(1ms);
      lock.Leave(0);
    });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inside.load(), 0);
  const auto start = std::chrono::steady_clock::now();
  lock.Leave(1);
  // All three inside at once, long before the 60-second wait would end.
  EXPECT_TRUE(Eventually([&] { return inside.load() == 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  done = true;
  for (auto &reader : readers) reader.join();
}

TEST(RWLock, TryEnterInEveryState) {
  KRWLock lock;
  auto tryFromOther = [&](int exclusive) {
    return OnOtherThread([&] {
      int got = lock.TryEnter(exclusive);
      if (got) lock.Leave(exclusive);
      return got;
    });
  };
  // Free.
  EXPECT_EQ(tryFromOther(1), 1);
  EXPECT_EQ(tryFromOther(0), 1);

  // Held by a writer.
  ASSERT_EQ(lock.TryEnter(1), 1);
  EXPECT_EQ(tryFromOther(1), 0);
  EXPECT_EQ(tryFromOther(0), 0);
  lock.Leave(1);

  // Held by readers: more readers join, writers stay out.
  lock.Enter(0);
  EXPECT_EQ(tryFromOther(0), 1);
  EXPECT_EQ(tryFromOther(1), 0);
  lock.Leave(0);

  // A writer holds it and a reader group is forming behind it: a trying
  // reader joins the group, finds it not in, and leaves it as it was.
  lock.Enter(1);
  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    lock.Enter(0);
    readerIn = true;
    lock.Leave(0);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tryFromOther(0), 0);
  EXPECT_EQ(tryFromOther(1), 0);
  EXPECT_FALSE(readerIn.load());
  lock.Leave(1);
  reader.join();
  EXPECT_TRUE(readerIn.load());
  EXPECT_EQ(tryFromOther(1), 1);
}

// Many threads, readers and writers, blocking and trying, on a few locks at
// once: a writer is always alone, readers never meet a writer, and the
// writers' unguarded counter adds up.
TEST(RWLock, WritersExcludeEachOtherAndReadersUnderContention) {
  constexpr int kLocks = 3, kThreads = 12, kRounds = 4000;
  struct Guarded {
    KRWLock lock;
    std::atomic<int> readers{0}, writers{0};
    long value = 0;
  } guarded[kLocks];
  std::atomic<int> faults{0};
  std::atomic<long> writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint32_t random = 0x9E3779B9u * (t + 1);
      for (int i = 0; i < kRounds; ++i) {
        random = random * 1664525u + 1013904223u;
        Guarded &g = guarded[(random >> 8) % kLocks];
        bool write = (random >> 20) % 4 == 0;
        bool trying = (random >> 24) % 5 == 0;
        if (trying) {
          if (!g.lock.TryEnter(write)) continue;
        } else {
          g.lock.Enter(write);
        }
        if (write) {
          if (g.writers.fetch_add(1) != 0 || g.readers.load() != 0) faults.fetch_add(1);
          ++g.value;
          writes.fetch_add(1);
          g.writers.fetch_sub(1);
        } else {
          g.readers.fetch_add(1);
          if (g.writers.load() != 0) faults.fetch_add(1);
          volatile long seen = g.value;
          (void)seen;
          g.readers.fetch_sub(1);
        }
        g.lock.Leave(write);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  long total = 0;
  for (auto &g : guarded) total += g.value;
  EXPECT_EQ(total, writes.load());
  EXPECT_GT(writes.load(), 0);
  // Every lock is free again.
  for (auto &g : guarded) {
    EXPECT_EQ(g.lock.TryEnter(1), 1);
    g.lock.Leave(1);
  }
}

} // namespace

namespace {

// Runs the body on a thread and reports whether it finished in time.
template <typename Body> bool FinishesWithin(std::chrono::milliseconds limit, Body body) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    body();
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  bool finished = done.load();
  if (finished)
    thread.join();
  else
    thread.detach();  // stuck for good: the test has failed anyway
  return finished;
}

// A ring that no longer matches its indices (tokens lost from their slots,
// or more tokens than slots) does not make a lock spin for ever: taking
// finds a token elsewhere, and a token with no room left is dropped.
TEST(RWLockPool, SurvivesARingThatNoLongerMatchesItsIndices) {
  KRWLock lock;  // the pools live while a lock does
  constexpr uint32_t kSlots = 2048, kReaders = 1;
  uint32_t token = 0;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    uint32_t value = KLockExchangeRingSlot(kReaders, slot, 0);
    if (!token) token = value;
  }
  ASSERT_NE(token, 0u);
  // One token is left, in a slot the next take is very unlikely to read.
  KLockExchangeRingSlot(kReaders, 777, token);
  // A reader that finds the lock free takes no token; one that finds a
  // writer in starts a group that sleeps, and takes one.
  auto readWhileWriterHolds = [&](auto readerWaits) {
    lock.Enter(1);
    std::thread reader([&] {
      lock.Enter(0);
      lock.Leave(0);
    });
    readerWaits();
    lock.Leave(1);
    reader.join();
  };
  auto lastTokenTaken = [&] {
    uint32_t value = KLockExchangeRingSlot(kReaders, 777, 0);
    if (value) KLockExchangeRingSlot(kReaders, 777, value);
    return value == 0;
  };
  bool taken = false;
  EXPECT_TRUE(FinishesWithin(5000ms, [&] {
    readWhileWriterHolds([&] {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      while (!(taken = lastTokenTaken()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    });
  }));
  EXPECT_TRUE(taken);

  // Every slot full: the token coming back finds no room.
  for (uint32_t slot = 0; slot < kSlots; ++slot) KLockExchangeRingSlot(kReaders, slot, token);
  EXPECT_TRUE(FinishesWithin(5000ms, [&] { readWhileWriterHolds([] { std::this_thread::sleep_for(20ms); }); }));

  KLockRebuildPools();
  lock.Enter(0);
  lock.Leave(0);
  EXPECT_EQ(lock.TryEnter(1), 1);
  lock.Leave(1);
}

} // namespace
