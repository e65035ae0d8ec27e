// Tests of the read thread: the elevator's choice, reads of a thread-read
// archive cut into pieces and served in order, the completion routine,
// cancelling queued pieces, the request size and the throttle.
#include "KErr.h"
#include "KFile.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatSync.h"
#include "KThread.h"
#include "kar_archive.h"

#include "KilnTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exercises the thread that serves file reads and the choice of the queued read it takes next. The
// first test calls the chooser directly on hand-made queues. The others share a fixture that
// writes an archive with a 300 KB random file and a small uniform one, then read from it and judge
// the outcome by a serve hook, a completion routine, an event or the time taken. Throttle, request
// size and hook are shared by the whole process, so the fixture sets them back between tests.
const bool kHeapStarted = (KMemInitialize(), true);

// The hook adds to the list from the read thread while the test owns it, so adding is done under a
// lock.
std::mutex g_servedLock;
std::vector<uint32_t> g_served;  // lengths of the pieces as the thread takes them

void RecordServe(uint32_t, uint32_t length) {
  std::lock_guard<std::mutex> guard(g_servedLock);
  g_served.push_back(length);
}

TEST(KarThreadChoice, ElevatorMovesForwardWithOneSectorBack) {
  // These addresses point at nothing. The chooser may compare archive pointers but must not follow
  // them, so queues can be tested without opening a file.
  ARCHIVEREC *archive = reinterpret_cast<ARCHIVEREC *>(0x1000), *other = reinterpret_cast<ARCHIVEREC *>(0x2000);
  std::vector<KFileChoiceItem> queue = {{nullptr, archive, 20000, 4096, 0x7FFFFFFF, false},
                                        {nullptr, archive, 6000, 4096, 0x7FFFFFFF, false},
                                        {nullptr, archive, 5000, 4096, 0x7FFFFFFF, false}};
  // From 10000, the request at 6000 lies 4000 behind and still goes before the one at 20000. From
  // 6000, the one at 5000 is 1000 behind and comes next. Moving strictly forward would have taken
  // 20000 first.
  uint32_t last = 10000;
  std::vector<uint32_t> order;
  while (!queue.empty()) {
    int32_t urgent = -1, slack = 0;
    int32_t best = KFileChooseRequest(queue.data(), static_cast<uint32_t>(queue.size()), true, archive, last, true,
                                      &urgent, &slack);
    ASSERT_GE(best, 0);
    last = queue[best].sortPosition;
    order.push_back(last);
    queue.erase(queue.begin() + best);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{6000, 5000, 20000}));

  // Another archive's request comes after everything of the last one; a
  // waited-on request is the urgent one; only a buffer's first piece counts.
  uint8_t buffer[2];
  // One buffer has two pieces queued, at 9000 and then 8000; only the first may be chosen, so the
  // answer is index 1. Position 100 of the other archive has to wait although it was queued first.
  std::vector<KFileChoiceItem> mixed = {{nullptr, other, 100, 4096, 0x7FFFFFFF, false},
                                        {buffer, archive, 9000, 4096, 0x7FFFFFFF, true},
                                        {buffer, archive, 8000, 4096, 0x7FFFFFFF, true},
                                        {nullptr, archive, 30000, 4096, 0x7FFFFFFF, false}};
  int32_t urgent = -1, slack = 0;
  EXPECT_EQ(KFileChooseRequest(mixed.data(), 4, true, archive, 10000, true, &urgent, &slack), 1);
  EXPECT_EQ(urgent, 1);
  EXPECT_EQ(slack, 1000);
  // Without seek ordering the last eligible request wins.
  EXPECT_EQ(KFileChooseRequest(mixed.data(), 4, true, archive, 10000, false, &urgent, &slack), 3);
}

class KarThread : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ktest::MakeTempFolder("kiln-karthread");
    ASSERT_FALSE(dir_.empty());
    uint32_t one = 1;
    KOptSet(KOPT_QUIET_CORRUPTION, &one, sizeof one);
    KFileSetIoErrorPolicy(0, nullptr);
    KFileSetRequestSize(0x20000);
    KFileSetThrottle(0);
    g_served.clear();
    // The fixed seed gives the same bytes in every run. Random bytes hardly shrink under zlib, so
    // pieces read from the archive add up to the plain size, which the piece test counts on.
    std::mt19937 random(5);
    contents_.resize(300 * 1024);
    for (auto &b : contents_) b = static_cast<uint8_t>(random());
    KarWriter writer;
    std::string error;
    KarFileOptions zlib;
    zlib.compressMask = 0x02;
    ASSERT_TRUE(writer.AddFile("big.bin", contents_, zlib, 0, &error));
    ASSERT_TRUE(writer.AddFile("small.bin", std::vector<uint8_t>(5000, 7), {}, 0, &error));
    ASSERT_TRUE(writer.Write(dir_ + "/t.kar", {}, nullptr, &error));
  }
  void TearDown() override {
    // The hook is taken out first, so that no piece served during the shutdown is recorded; the
    // folder goes last, after the archive in it is shut down.
    KFileSetServeHook(nullptr);
    KFileSetThrottle(0);
    KFileShutdown();
    fs::remove_all(dir_);
  }
  HKARCHIVE Open(uint32_t flags) {
    HKARCHIVE archive = nullptr;
    EXPECT_TRUE(KFileOpenArchive((dir_ + "/t.kar").c_str(), 0, flags, &archive));
    return archive;
  }
  std::string dir_;
  std::vector<uint8_t> contents_;
};

struct Completion {
  // Must stay the first member: the routine gets only a pointer to this record and casts it back
  // to the whole struct.
  KFileCompletion record;
  void *start = nullptr;
  uint32_t bytes = 0;
  int calls = 0;
};

TEST_F(KarThread, AThreadReadComesInRequestSizedPiecesInOrder) {
  Open(ARCHIVE_READ_THREAD);
  KFileSetServeHook(RecordServe);
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "big.bin", 0, &file), 1);
  std::vector<uint8_t> buffer(contents_.size());
  Completion done;
  done.record.routine = [](void *start, uint32_t bytes, KFileCompletion *record) {
    auto *self = reinterpret_cast<Completion *>(record);
    self->start = start;
    self->bytes = bytes;
    ++self->calls;
  };
  uint32_t got = 0;
  ASSERT_TRUE(KFileReadNotify(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, nullptr, &done.record));
  EXPECT_EQ(got, buffer.size());
  EXPECT_EQ(buffer, contents_);
  // 307200 bytes in requests of 0x20000 (131072) give two full pieces and a rest of 45056. The
  // completion routine still runs just once, for the whole read.
  EXPECT_EQ(g_served, (std::vector<uint32_t>{0x20000, 0x20000, 300 * 1024 - 0x40000}));
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.start, buffer.data());
  EXPECT_EQ(done.bytes, buffer.size());
  // Small reads go through the read-ahead buffer, a piece each.
  KFileSeek(file, 0, nullptr, 0);
  uint8_t small[10];
  ASSERT_TRUE(KFileRead(file, small, 10, &got, nullptr));
  EXPECT_EQ(0, memcmp(small, contents_.data(), 10));
  KFileCloseFile(file);
  EXPECT_FALSE(KFileSetRequestSize(3));
  EXPECT_EQ(KErrGetLastError(), 87u);
  EXPECT_FALSE(KFileSetRequestSize(0));
  EXPECT_TRUE(KFileSetRequestSize(4096));
}

TEST_F(KarThread, CancelledPiecesAreFreedAndTheirEventSignalledByTheThread) {
  Open(0);
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "big.bin", 0, &file), 1);
  std::vector<uint8_t> buffer(3 * 4096);
  KEvent done(1, 0);
  FILEREC *record = file;
  for (int i = 0; i < 3; ++i) {
    // The archive was opened without ARCHIVE_READ_THREAD, and the test relies on the pieces
    // staying queued until StartReadThread below. All three name the same buffer start, by which
    // one cancel call finds them; only the last carries the event.
    ASSERT_NE(QueueReadRequest(record, 4096 * i, buffer.data() + 4096 * i, buffer.data(), 4096, 0x7FFFFFFF, false,
                               i == 2 ? done.Get() : nullptr, true, false, nullptr),
              nullptr);
  }
  EXPECT_TRUE(KFileCancelRead(buffer.data()));
  EXPECT_FALSE(KFileCancelRead(buffer.data()));
  EXPECT_EQ(done.Wait(0), KWAIT_TIMEOUT);  // the thread signals it
  StartReadThread();
  EXPECT_EQ(done.Wait(5000), KWAIT_OBJECT_0);
  EXPECT_FALSE(KFileCancelRead(nullptr));
  KFileCloseFile(file);
}

TEST_F(KarThread, OverlappedReadsAtTheirOffset) {
  Open(0);
  std::ofstream(dir_ + "/loose.bin") << "0123456789abcdef";
  KFileSetBaseDirectory((dir_ + "/").c_str());
  void *event = KPlatCreateEvent(1, 0);
  KFILE_OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  char text[8] = {};
  uint32_t got = 0;

  // A disk file goes to the thread; the call returns at once.
  HKFILE disk = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "loose.bin", SEARCH_DISK_PATH, &disk), 2);
  // Offset 10 of the 16 characters leaves "abcdef". The text is checked only after the event,
  // since the call can return before the thread has filled it; the zeroed array supplies the NUL.
  overlapped.Offset = 10;
  ASSERT_TRUE(KFileRead(disk, text, 6, &got, &overlapped));
  ASSERT_EQ(KPlatWaitForSingleObject(event, 5000), KPLAT_WAIT_OBJECT_0);
  EXPECT_STREQ(text, "abcdef");
  KFileCloseFile(disk);

  // A stored file of an archive read directly: at the offset, event set.
  KPlatResetEvent(event);
  HKFILE stored = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "big.bin", 0, &stored), 1);
  std::vector<uint8_t> piece(1000);
  overlapped.Offset = 70000;
  ASSERT_TRUE(KFileRead(stored, piece.data(), 1000, &got, &overlapped));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(KPlatWaitForSingleObject(event, 0), KPLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), contents_.begin() + 70000));
  // A move of 0 from the current position reports where the file stands: still at 0, so the read
  // at an offset did not move it.
  EXPECT_EQ(KFileSeek(stored, 0, nullptr, 1), 0u);
  KFileCloseFile(stored);
  KPlatCloseHandle(event);

  // Reading option 8 starts the thread and names it.
  uint32_t thread[2] = {};
  uint32_t size = sizeof thread;
  ASSERT_TRUE(KOptGet(KOPT_READ_THREAD, thread, &size));
  EXPECT_NE(thread[0], 0u);
  EXPECT_NE(thread[1], 0u);
}

TEST_F(KarThread, WaitedOnReadsPassTheThrottle) {
  Open(ARCHIVE_READ_THREAD);
  // 0x20000 bytes at 65536 per second: positioned pieces every 2000 ms.
  KFileSetThrottle(65536);
  HKFILE file = nullptr;
  ASSERT_EQ(KFileOpenFile(nullptr, "small.bin", 0, &file), 1);
  std::vector<uint8_t> buffer(5000);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    KFileSeek(file, 0, nullptr, 0);
    uint32_t got = 0;
    ASSERT_TRUE(KFileRead(file, buffer.data(), 5000, &got, nullptr));
  }
  // One throttled wait alone would take 2000 ms, so staying under 1500 shows that none of the
  // three reads was held back that long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(buffer, std::vector<uint8_t>(5000, 7));
  KFileCloseFile(file);
}

}  // namespace
