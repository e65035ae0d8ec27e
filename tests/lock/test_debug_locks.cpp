// The debug locks' tracking, read back from the debugger output: the
// messages for faulty use, the entry lines, a full table and a failed
// TryEnter.
#include "KLock.h"
#include "lock_test_hooks.h"
#include "KPlatBase.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include "KilnTestRegex.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Captures every debugger-output text for the life of the object.
class DebugCapture {
public:
  DebugCapture() { KPlatSetDebugOutputSink(&DebugCapture::Sink, this); }
  ~DebugCapture() { KPlatSetDebugOutputSink(nullptr, nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> texts;
    texts.swap(m_texts);
    return texts;
  }
  std::string TakeAll() {
    std::string all;
    for (auto &text : Take()) all += text;
    return all;
  }

private:
  static void Sink(void *context, const char *text) {
    auto *self = static_cast<DebugCapture *>(context);
    std::lock_guard<std::mutex> guard(self->m_mutex);
    self->m_texts.emplace_back(text);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

// The entry lines of a dump, with the age (t:) taken out so that two dumps
// compare.
std::vector<std::string> EntryLines(const std::vector<std::string> &texts) {
  std::vector<std::string> lines;
  static const std::regex age(" t:[0-9]+\n$");
  for (const auto &text : texts)
    if (text.find(": tid:") != std::string::npos) lines.push_back(std::regex_replace(text, age, ""));
  return lines;
}

const char *const kFile = "caller.cpp";

TEST(DebugRWLock, ReadingTwicePrintsNothingAndEntriesShowTheirMarks) {
  DebugCapture capture;
  CDebugKRWLock lock;
  lock.Enter(0, kFile, 10);
  lock.Enter(0, kFile, 11);
  EXPECT_EQ(capture.TakeAll(), "");

  CDebugKRWLock::DumpAllEntries();
  std::vector<std::string> dump = capture.Take();
  ASSERT_GE(dump.size(), 3u);
  EXPECT_THAT(dump[0], ktest::MatchesRegex(".*KLock\\.cpp\\([0-9]+\\) : CDebugKRWLock:DumpAllEntries\n"));
  // Newest first; both reads were obtained.
  EXPECT_THAT(dump[1], ktest::MatchesRegex("caller\\.cpp\\(11\\) : CDebugLock:[0-9a-f]{16}: tid:[0-9a-f]{3,} R T t:[0-9]+\n"));
  EXPECT_THAT(dump[2], ktest::MatchesRegex("caller\\.cpp\\(10\\) : CDebugLock:[0-9a-f]{16}: tid:[0-9a-f]{3,} R T t:[0-9]+\n"));

  lock.Leave(0, kFile, 12);
  lock.Leave(0, kFile, 13);
  EXPECT_EQ(capture.TakeAll(), "");
  EXPECT_EQ(lock.TryEnter(1, kFile, 14), 1);
  lock.Leave(1, kFile, 15);
  EXPECT_EQ(capture.TakeAll(), "");
}

TEST(DebugRWLock, TryingToWriteWhileReadingPrintsAlreadyOwnedAndKeepsTheChain) {
  DebugCapture capture;
  CDebugKRWLock lock;
  lock.Enter(0, kFile, 20);
  CDebugKRWLock::DumpAllEntries();
  std::vector<std::string> before = EntryLines(capture.Take());

  EXPECT_EQ(lock.TryEnter(1, kFile, 21), 0);
  std::string printed = capture.TakeAll();
  EXPECT_THAT(printed, ktest::ContainsRegex("^caller\\.cpp\\(21\\) : CDebugKRWLock:[0-9a-f]{16}:TryEnter\\(W\\) already owned\n"));
  EXPECT_THAT(printed, HasSubstr("caller.cpp(20) : CDebugLock:"));

  CDebugKRWLock::DumpAllEntries();
  EXPECT_EQ(EntryLines(capture.Take()), before);
  lock.Leave(0, kFile, 22);
}

// Enter for writing while reading prints its message and then waits for
// itself, so it runs in a child whose sink ends it once the text is out.
TEST(DebugRWLockDeathTest, EnteringToWriteWhileReadingPrintsAlreadyOwnedWithW) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KPlatSetDebugOutputSink(
            [](void *, const char *text) {
              fputs(text, stderr);
              if (strstr(text, "already owned")) _exit(3);
            },
            nullptr);
        CDebugKRWLock lock;
        lock.Enter(0, kFile, 30);
        lock.Enter(1, kFile, 31);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "caller\\.cpp\\(31\\) : CDebugKRWLock:[0-9a-f]+:Enter\\(W\\) already owned");
}

TEST(DebugLocks, LeaveWithoutEnterPrintsTheEntriesAndStillReleases) {
  DebugCapture capture;
  {
    CDebugKCritSect section;
    section.Enter(kFile, 40);
    section.KCritSect::Enter();  // a second, untracked hold
    std::thread waiter([&] {
      section.Enter(kFile, 41);
      section.Leave(kFile, 42);
    });
    // Wait until the other thread's waiting entry is in the chain.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
      CDebugKCritSect::DumpAllEntries();
      for (auto &line : capture.Take()) waiting |= line.find("caller.cpp(41)") != std::string::npos && line.find(" W F ") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waiting);

    section.Leave(kFile, 43);  // matches the tracked enter
    EXPECT_EQ(capture.TakeAll(), "");
    section.Leave(kFile, 44);  // nothing left to match
    waiter.join();             // and yet the section was released
    std::string printed = capture.TakeAll();
    EXPECT_THAT(printed, ktest::ContainsRegex("^caller\\.cpp\\(44\\) : CDebugKCritSect:[0-9a-f]{16}:Leave without Enter\n"
                                                  "caller\\.cpp\\(41\\) : CDebugLock:[0-9a-f]{16}: tid:[0-9a-f]{3,} W F t:"));
  }
  {
    CDebugKRWLock lock;
    lock.KRWLock::Enter(1);
    lock.Leave(1, kFile, 45);
    EXPECT_THAT(capture.TakeAll(), ktest::ContainsRegex("^caller\\.cpp\\(45\\) : CDebugKRWLock:[0-9a-f]{16}:Leave\\(W\\) without Enter\n"));
    EXPECT_EQ(lock.TryEnter(1, kFile, 46), 1);
    lock.Leave(1, kFile, 47);
    // A read leave does not match a write entry.
    lock.Enter(1, kFile, 48);
    lock.Leave(0, kFile, 49);
    EXPECT_THAT(capture.TakeAll(), HasSubstr("caller.cpp(49) : CDebugKRWLock:"));
  }
}

TEST(DebugLocks, TheTableRunsOutAtThe256thEntryAndTheLockStillWorks) {
  DebugCapture capture;
  CDebugKCritSect section;
  for (uint32_t i = 1; i <= 255; ++i) section.Enter(kFile, 100 + i);
  EXPECT_EQ(capture.TakeAll(), "");
  section.Enter(kFile, 356);
  std::vector<std::string> printed = capture.Take();
  ASSERT_FALSE(printed.empty());
  EXPECT_THAT(printed[0], ktest::MatchesRegex("caller\\.cpp\\(356\\) : CDebugLock:[0-9a-f]{16} no free entries\n"));
  EXPECT_EQ(EntryLines(printed).size(), 255u);

  // 256 holds, 255 of them tracked: the last leave finds no entry, prints,
  // and releases the section all the same.
  for (int i = 0; i < 255; ++i) section.Leave(kFile, 400);
  EXPECT_EQ(capture.TakeAll(), "");
  section.Leave(kFile, 401);
  EXPECT_THAT(capture.TakeAll(), HasSubstr("caller.cpp(401) : CDebugKCritSect:"));
  std::atomic<int> got{0};
  std::thread([&] {
    got = section.TryEnter(kFile, 402);
    if (got) section.Leave(kFile, 403);
  }).join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(capture.TakeAll(), "");
}

TEST(DebugLocks, AFailedTryEnterLeavesTheChainAsItWas) {
  DebugCapture capture;
  CDebugKCritSect section;
  CDebugKRWLock lock;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    section.Enter(kFile, 50);
    lock.Enter(1, kFile, 51);
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(1ms);
    lock.Leave(1, kFile, 52);
    section.Leave(kFile, 53);
  });
  while (stage.load() != 1) std::this_thread::sleep_for(1ms);

  CDebugKCritSect::DumpAllEntries();
  CDebugKRWLock::DumpAllEntries();
  std::vector<std::string> before = EntryLines(capture.Take());
  ASSERT_EQ(before.size(), 2u);

  EXPECT_EQ(section.TryEnter(kFile, 54), 0);
  EXPECT_EQ(lock.TryEnter(0, kFile, 55), 0);
  EXPECT_EQ(lock.TryEnter(1, kFile, 56), 0);
  EXPECT_EQ(capture.TakeAll(), "");

  CDebugKCritSect::DumpAllEntries();
  CDebugKRWLock::DumpAllEntries();
  EXPECT_EQ(EntryLines(capture.Take()), before);
  stage = 2;
  holder.join();
}

} // namespace

namespace {

// A wait that outlasts the lock wait time is counted, prints every debug
// lock's entries and goes on waiting. The time is shortened for the test.
TEST(DebugLocks, ALongWaitIsCountedDumpsEveryLockAndGoesOn) {
  DebugCapture capture;
  CDebugKRWLock lock;
  uint32_t previous = KLockSetWaitTime(30);
  uint32_t timeoutsBefore = KLockGetWaitTimeoutCount();
  lock.Enter(1, "holder.cpp", 1);
  std::atomic<bool> in{false};
  std::thread writer([&] {
    lock.Enter(1, "waiter.cpp", 2);
    in = true;
    lock.Leave(1, "waiter.cpp", 3);
  });
  while (KLockGetWaitTimeoutCount() < timeoutsBefore + 2) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(in.load());
  lock.Leave(1, "holder.cpp", 4);
  writer.join();
  EXPECT_TRUE(in.load());
  KLockSetWaitTime(previous);

  std::string printed = capture.TakeAll();
  EXPECT_THAT(printed, HasSubstr(" : CDebugKCritSect:DumpAllEntries\n"));
  EXPECT_THAT(printed, HasSubstr(" : CDebugKRWLock:DumpAllEntries\n"));
  EXPECT_THAT(printed, ktest::ContainsRegex("waiter\\.cpp\\(2\\) : CDebugLock:[0-9a-f]{16}: tid:[0-9a-f]{3,} W F t:"));
  EXPECT_THAT(printed, ktest::ContainsRegex("holder\\.cpp\\(1\\) : CDebugLock:[0-9a-f]{16}: tid:[0-9a-f]{3,} W T t:"));
}

} // namespace
