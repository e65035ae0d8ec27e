// test_mem.cpp - the heap's behaviour at its edges: block placement, region
// boundaries, merging, page commits, in-place resizing, the queries, and the
// fatal reports for bad pointers and exhaustion.
#include "KMem.h"
#include "KMemInternal.h"
#include "KPlatBase.h"

#include <gtest/gtest.h>
#include "KilnTestRegex.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kRegion = size_t(1) << 24;
constexpr size_t kPage = 4096;

uintptr_t Address(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }
uintptr_t RegionBase(const void *pointer) { return Address(pointer) & ~(kRegion - 1); }

KMEM_COUNTERS Counters() {
  KMEM_COUNTERS counters;
  KMemGetCounters(&counters);
  return counters;
}

// Every test starts from an empty heap and leaves none behind.
class HeapTest : public testing::Test {
protected:
  void SetUp() override { KMemInitialize(); }
  void TearDown() override { KMemDestroy(); }

  void *Alloc(size_t size, uint32_t flags = 0) { return KMemAlloc(size, __FILE__, __LINE__, flags); }
  void *ReAlloc(void *pointer, size_t size, uint32_t flags = 0) {
    return KMemReAlloc(pointer, size, __FILE__, __LINE__, flags);
  }
  void Free(void *pointer) { KMemFree(pointer, __FILE__, __LINE__, 0); }
  size_t Size(void *pointer) { return KMemGetSize(pointer, __FILE__, __LINE__); }
  // Whether physical memory backs the page at `address` (false where nothing
  // is mapped).
  static bool Resident(uintptr_t address) {
#ifdef _WIN32
    // There a page the heap gave back is decommitted, not merely dropped.
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(reinterpret_cast<void *>(address & ~(kPage - 1)), &info, sizeof info) == sizeof info &&
           info.State == MEM_COMMIT;
#else
    unsigned char state = 0;
    return mincore(reinterpret_cast<void *>(address & ~(kPage - 1)), kPage, &state) == 0 && (state & 1);
#endif
  }
};

TEST_F(HeapTest, FirstSmallBlocksAreBuddiesAtTheRegionBase) {
  char *first = static_cast<char *>(Alloc(8));
  char *second = static_cast<char *>(Alloc(8));
  EXPECT_EQ(Address(first), RegionBase(first) + 8);
  EXPECT_EQ(second - first, 16);
  void *empty = Alloc(0);
  EXPECT_NE(empty, nullptr);
  EXPECT_NE(empty, first);
  EXPECT_NE(empty, second);
  EXPECT_EQ(Size(empty), 0u);
  EXPECT_EQ(Size(first), 8u);
  EXPECT_EQ(Size(nullptr), 0u);

  KMEM_COUNTERS c = Counters();
  EXPECT_EQ(c.headerBytes, 24u);
  EXPECT_EQ(c.requestedBytes, 16u);
  EXPECT_EQ(c.slackBytes, 0u);  // two full 16-byte blocks and one 8-byte block
  EXPECT_EQ(KMemRegionCount(), 1u);

  Free(second);
  Free(empty);
  Free(first);
  Free(nullptr);
  EXPECT_EQ(KMemRegionCount(), 0u);
  EXPECT_EQ(KMemCommittedRegionPages(), 0u);
  c = Counters();
  EXPECT_EQ(c.headerBytes + c.requestedBytes + c.slackBytes, 0u);
  // Only the free heaps' arrays are left, and they are all that is committed.
  EXPECT_GT(c.freeHeapBytes, 0u);
  EXPECT_EQ(c.committedBytes, c.freeHeapBytes);
  EXPECT_EQ(c.reservedBytes, c.freeHeapBytes);
}

TEST_F(HeapTest, RequestsAroundSixteenMegabytes) {
  KMEM_COUNTERS before = Counters();
  // 16 MB - 8 fills a region exactly.
  void *whole = Alloc(kRegion - 8);
  EXPECT_EQ(Address(whole), RegionBase(whole) + 8);
  EXPECT_EQ(KMemRegionCount(), 1u);
  KMEM_COUNTERS c = Counters();
  EXPECT_EQ(c.slackBytes, 0u);
  EXPECT_EQ(c.reservedBytes - before.reservedBytes - (c.freeHeapBytes - before.freeHeapBytes), kRegion);
  Free(whole);
  EXPECT_EQ(KMemRegionCount(), 0u);

  // One byte more goes to the platform whole, rounded to 64 KB.
  before = Counters();
  char *big = static_cast<char *>(Alloc(kRegion - 7));
  EXPECT_EQ(KMemRegionCount(), 0u);
  EXPECT_EQ((Address(big) - 8) % kPage, 0u);
  EXPECT_EQ(Size(big), kRegion - 7);
  c = Counters();
  EXPECT_EQ(c.committedBytes - before.committedBytes, kRegion + 65536);
  EXPECT_EQ(c.reservedBytes - before.reservedBytes, kRegion + 65536);
  EXPECT_EQ(c.slackBytes, 65536u + 7 - 8);
  big[kRegion - 8] = 1;  // the last requested byte is usable
  Free(big);
  c = Counters();
  EXPECT_EQ(c.committedBytes, before.committedBytes);
  EXPECT_EQ(c.reservedBytes, before.reservedBytes);
  EXPECT_EQ(c.requestedBytes, 0u);
}

TEST_F(HeapTest, LargestRequestKeepsItsFullSize) {
  // Bits 24-30 of the size live in the region bits of a platform block.
  const size_t largest = (size_t(1) << 31) - 8;
  void *block = Alloc(largest);
  EXPECT_EQ(Size(block), largest);
  uint64_t requested = 0;
  EXPECT_EQ(KMemGetStatistics(&requested, nullptr, nullptr), largest);
  EXPECT_EQ(requested, largest);
  Free(block);
  EXPECT_EQ(KMemGetStatistics(nullptr, nullptr, nullptr), 0u);
}

TEST_F(HeapTest, FreeingMergesBuddiesAndGivesRegionsBack) {
  // Fill most of a region with 1 KB blocks, then free them in an order that
  // leaves buddies waiting for each other.
  std::vector<void *> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(Alloc(1000));
  for (size_t i = 0; i < blocks.size(); i += 2) Free(blocks[i]);
  EXPECT_EQ(KMemFreeBlockCount(10), 32u);  // no lower half has its buddy back
  for (size_t i = 1; i < blocks.size(); i += 4) Free(blocks[i]);
  EXPECT_EQ(KMemFreeBlockCount(10), 16u);
  EXPECT_EQ(KMemFreeBlockCount(11), 16u);
  // The lowest free 1 KB block is used first: blocks 0 and 1 have merged.
  void *again = Alloc(1000);
  EXPECT_EQ(again, blocks[2]);
  Free(again);
  EXPECT_EQ(KMemRegionCount(), 1u);
  for (size_t i = 3; i < blocks.size(); i += 4) Free(blocks[i]);
  EXPECT_EQ(KMemRegionCount(), 0u);
  for (uint32_t order = 0; order < 32; ++order) EXPECT_EQ(KMemFreeBlockCount(order), 0u) << order;

  // A block in a second region keeps that region; the first goes back alone.
  void *fill = Alloc(kRegion - 8);
  void *other = Alloc(8);
  EXPECT_EQ(KMemRegionCount(), 2u);
  EXPECT_NE(RegionBase(fill), RegionBase(other));
  Free(fill);
  EXPECT_EQ(KMemRegionCount(), 1u);
  Free(other);
  EXPECT_EQ(KMemRegionCount(), 0u);
}

TEST_F(HeapTest, FreeHeapArrayGrowsPastItsFirstCapacity) {
  // The first array of a small order holds 16,384 free blocks. Freeing the
  // lower half of 16,484 buddy pairs makes it double; the blocks must all
  // still be there afterwards, served lowest first.
  constexpr size_t kFree = 16384 + 100;
  std::vector<void *> pairs(2 * kFree);
  for (void *&block : pairs) block = Alloc(8);
  KMEM_COUNTERS before = Counters();
  for (size_t i = 0; i < pairs.size(); i += 2) Free(pairs[i]);
  EXPECT_EQ(KMemFreeBlockCount(4), kFree);
  KMEM_COUNTERS after = Counters();
  const uint64_t added = 16384 * sizeof(void *);
  EXPECT_EQ(after.freeHeapBytes - before.freeHeapBytes, added);
  EXPECT_EQ(after.committedBytes - before.committedBytes, added);
  EXPECT_EQ(after.reservedBytes - before.reservedBytes, added);
  for (size_t i = 0; i < pairs.size(); i += 2) ASSERT_EQ(Alloc(8), pairs[i]) << i / 2;
  EXPECT_EQ(KMemFreeBlockCount(4), 0u);
  for (void *block : pairs) Free(block);
  EXPECT_EQ(KMemRegionCount(), 0u);
  EXPECT_EQ(Counters().freeHeapBytes, after.freeHeapBytes);  // arrays never shrink
}

TEST_F(HeapTest, PagesAreCommittedOnlyWhereBlocksReach) {
  // A 16 KB block (order 14) asked for 16000 bytes uses all four pages; its
  // free buddy keeps only its first page, which holds its header. Physical
  // memory backs those pages and no others, and the pointer test agrees.
  char *block = static_cast<char *>(Alloc(16000));
  memset(block, 0x5A, 16000);
  uintptr_t header = Address(block) - 8;
  const bool expected[] = {true, true, true, true, true, false, false, false};
  for (uintptr_t page = 0; page < 8; ++page) {
    void *at = reinterpret_cast<void *>(header + page * kPage);
    EXPECT_EQ(KMemIsRegionPageCommitted(at), expected[page]) << page;
    EXPECT_EQ(Resident(header + page * kPage), expected[page]) << page;
    EXPECT_EQ(KMemIsBadPointer(at, kPage, 1), !expected[page]) << page;
  }
  // The free upper halves of orders 14 to 23 each hold their first page.
  EXPECT_EQ(KMemCommittedRegionPages(), 4u + 10u);

  // Shrinking within the order gives the last page back at once; growing in
  // place commits it again, and KMEM_ZERO clears everything past the old size.
  EXPECT_EQ(ReAlloc(block, 9000), block);
  EXPECT_FALSE(Resident(header + 3 * kPage));
  EXPECT_NE(KMemIsBadPointer(block, 16000, 0), 0);
  EXPECT_EQ(KMemCommittedRegionPages(), 3u + 10u);
  EXPECT_EQ(ReAlloc(block, 16000, KMEM_ZERO), block);
  EXPECT_TRUE(Resident(header + 3 * kPage));
  EXPECT_EQ(KMemIsBadPointer(block, 16000, 1), 0);
  EXPECT_EQ(block[8999], 0x5A);
  for (size_t i = 9000; i < 16000; ++i) ASSERT_EQ(block[i], 0) << i;

  // Freed pages go back at once, not when memory runs short; the block's
  // first page stays for its header as a free block, while a small block
  // keeps the region.
  void *keep = Alloc(8);
  Free(block);
  EXPECT_TRUE(Resident(header));
  for (uintptr_t page = 1; page < 4; ++page) {
    EXPECT_EQ(KMemIsRegionPageCommitted(reinterpret_cast<void *>(header + page * kPage)), 0) << page;
    EXPECT_FALSE(Resident(header + page * kPage)) << page;
  }
  Free(keep);
  EXPECT_EQ(KMemCommittedRegionPages(), 0u);
  EXPECT_FALSE(Resident(header));
}

TEST_F(HeapTest, ReallocationBasics) {
  void *empty = ReAlloc(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Size(empty), 0u);
  char *zeroed = static_cast<char *>(ReAlloc(nullptr, 100, KMEM_ZERO));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], 0);
  EXPECT_EQ(ReAlloc(zeroed, 100), zeroed);  // same size: same block
  EXPECT_EQ(ReAlloc(zeroed, 0), nullptr);   // size 0 frees
  EXPECT_EQ(ReAlloc(empty, 0), nullptr);
  EXPECT_EQ(KMemRegionCount(), 0u);
}

TEST_F(HeapTest, ZeroFlagClearsOnlyTheNewBytes) {
  // Growing within the block's order stays in place; growing past it with the
  // buddy taken moves. Either way bytes from the old size on read as zero,
  // even where the block once held data.
  struct Case {
    size_t grownSize;
    bool buddyTaken;
  } cases[] = {{20, false}, {40, true}};
  for (const Case &c : cases) {
    char *block = static_cast<char *>(Alloc(c.grownSize));
    memset(block, 0x77, c.grownSize);
    ASSERT_EQ(ReAlloc(block, 10), block);
    void *above = c.buddyTaken ? Alloc(10) : nullptr;  // the half that shrinking freed
    char *grown = static_cast<char *>(ReAlloc(block, c.grownSize, KMEM_ZERO));
    EXPECT_EQ(grown == block, !c.buddyTaken);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(grown[i], 0x77) << i;
    for (size_t i = 10; i < c.grownSize; ++i) EXPECT_EQ(grown[i], 0) << i;
    EXPECT_EQ(Size(grown), c.grownSize);
    Free(grown);
    Free(above);
  }
}

TEST_F(HeapTest, GrowingInPlaceNeedsFreeBuddiesAbove) {
  char *lower = static_cast<char *>(Alloc(8));   // order 4 at offset 0
  char *upper = static_cast<char *>(Alloc(8));   // its buddy
  char *next = static_cast<char *>(Alloc(24));   // order 5 at offset 32
  Free(next);                                    // the order-5 buddy of the pair is free again
  strcpy(upper, "upper");

  // The upper buddy cannot grow where it is: NO_MOVE refuses, else it moves.
  EXPECT_EQ(ReAlloc(upper, 20, KMEM_NO_MOVE), nullptr);
  EXPECT_EQ(Size(upper), 8u);
  EXPECT_STREQ(upper, "upper");
  char *moved = static_cast<char *>(ReAlloc(upper, 20));
  EXPECT_NE(moved, upper);
  EXPECT_STREQ(moved, "upper");

  // With its buddy free again, the lower block grows in place through two orders.
  strcpy(lower, "lower");
  Free(moved);
  EXPECT_EQ(ReAlloc(lower, 50, KMEM_NO_MOVE), lower);
  EXPECT_EQ(Size(lower), 50u);
  EXPECT_STREQ(lower, "lower");
  KMEM_COUNTERS c = Counters();
  EXPECT_EQ(c.slackBytes, 64u - 50 - 8);

  // Shrinking splits the freed upper halves back into the free heaps.
  EXPECT_EQ(ReAlloc(lower, 6), lower);
  EXPECT_EQ(Counters().slackBytes, 16u - 6 - 8);
  char *reuse = static_cast<char *>(Alloc(8));
  EXPECT_EQ(reuse - lower, 16);
  Free(reuse);
  Free(lower);
  EXPECT_EQ(KMemRegionCount(), 0u);
}

TEST_F(HeapTest, StatisticsAndHeapInformation) {
  void *a = Alloc(100);
  void *big = Alloc(kRegion);  // a platform block, so committed bytes move
  uint64_t requested = 0, committed = 0, reserved = 0;
  EXPECT_EQ(KMemGetStatistics(&requested, &committed, &reserved), 100u + kRegion);
  KMEM_COUNTERS c = Counters();
  EXPECT_EQ(requested, c.requestedBytes);
  EXPECT_EQ(committed, c.committedBytes);
  EXPECT_EQ(reserved, c.reservedBytes);

  unsigned char record[KMEM_HEAP_INFO_SIZE];
  memset(record, 0xCC, sizeof record);
  intptr_t cursor = 0;
  EXPECT_EQ(KMemGetHeapInfo(1, &cursor, record), 0);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(KMemGetHeapInfo(0, &cursor, record), 1);
  EXPECT_EQ(cursor, -1);
  uint32_t atCommitted, atRequested;
  memcpy(&atCommitted, record + 276, 4);
  memcpy(&atRequested, record + 292, 4);
  EXPECT_EQ(atCommitted, committed);
  EXPECT_EQ(atRequested, requested);
  for (size_t i = 0; i < sizeof record; ++i)
    if (i < 276 || (i >= 280 && i < 292)) {
      ASSERT_EQ(record[i], 0) << i;
    }
  Free(big);
  Free(a);
}

TEST_F(HeapTest, PointerProbe) {
  int local = 0;
  EXPECT_EQ(KMemIsBadPointer(&local, sizeof local, 0), 0);
  EXPECT_EQ(KMemIsBadPointer(&local, sizeof local, 1), 0);
  static const char text[] = "read only";
  EXPECT_EQ(KMemIsBadPointer(text, sizeof text, 0), 0);
  EXPECT_NE(KMemIsBadPointer(text, sizeof text, 1), 0);
  EXPECT_NE(KMemIsBadPointer(reinterpret_cast<void *>(16), 4, 0), 0);

  // Inside a region the heap's page map decides, whatever the platform
  // would let through.
  char *block = static_cast<char *>(Alloc(100));
  uintptr_t uncommitted = RegionBase(block) + (kRegion >> 1) + kPage;
  EXPECT_EQ(KMemIsBadPointer(block, 100, 1), 0);
  for (int write : {0, 1}) {
    EXPECT_NE(KMemIsBadPointer(reinterpret_cast<void *>(uncommitted), 1, write), 0) << write;
    EXPECT_NE(KMemIsBadPointer(block, kRegion, write), 0) << write;  // runs into uncommitted pages
  }
  Free(block);
}

// --- start and stop -----------------------------------------------------------------

void Capture(void *context, const char *text) { *static_cast<std::string *>(context) += text; }

TEST(HeapLifecycle, StartAndStopAreAnnouncedOnceAndTheStoppedHeapRefusesWork) {
  std::string output;
  KPlatSetDebugOutputSink(Capture, &output);
  KMemInitialize();
  KMemInitialize();
  void *block = KMemAlloc(40, __FILE__, __LINE__, 0);
  EXPECT_EQ(KMemDestroy(), 1);
  EXPECT_EQ(KMemDestroy(), 1);
  KPlatSetDebugOutputSink(nullptr, nullptr);
  EXPECT_EQ(output, "KMemInitialize()\nKMemDestroy()\n");

  // Not running: the size query answers 0 and free does nothing.
  EXPECT_EQ(KMemGetSize(block, __FILE__, __LINE__), 0u);
  EXPECT_EQ(KMemFree(block, __FILE__, __LINE__, 0), 1);
}

TEST(HeapLifecycle, StoppingGivesEveryRegionBack) {
  KMemInitialize();
  void *small = KMemAlloc(100, __FILE__, __LINE__, 0);
  void *paged = KMemAlloc(5000, __FILE__, __LINE__, 0);
  void *whole = KMemAlloc(kRegion - 8, __FILE__, __LINE__, 0);
  ASSERT_EQ(KMemRegionCount(), 2u);
  const uintptr_t bases[] = {RegionBase(small), RegionBase(whole)};
  KMemDestroy();
  // Nothing of either region is mapped any more: the blocks still live in
  // them are gone with them, and so are the free heaps' arrays.
  for (uintptr_t base : bases) {
#ifdef _WIN32
    for (uintptr_t at = base; at < base + kRegion;) {
      MEMORY_BASIC_INFORMATION info{};
      ASSERT_EQ(VirtualQuery(reinterpret_cast<void *>(at), &info, sizeof info), sizeof info);
      EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE)) << at;
      at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
#else
    std::vector<unsigned char> resident(kRegion / kPage);
    EXPECT_EQ(mincore(reinterpret_cast<void *>(base), kRegion, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
#endif
    EXPECT_NE(KMemIsBadPointer(reinterpret_cast<void *>(base), 1, 0), 0);
  }
  EXPECT_NE(KMemIsBadPointer(paged, 1, 0), 0);
  KMEM_COUNTERS c = Counters();
  EXPECT_EQ(c.freeHeapBytes, 0u);
  EXPECT_EQ(c.committedBytes, 0u);
  EXPECT_EQ(c.reservedBytes, 0u);
}

// --- fatal reports ------------------------------------------------------------------

class HeapDeathTest : public HeapTest {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HeapTest::SetUp();
  }
};

const char kInvalidBlock[] =
    "Memory Invalid Block(.|\n)*KMem3: Pointer does not refer to a valid allocated block of memory";

TEST_F(HeapDeathTest, DoubleFreeIsAnInvalidBlock) {
  void *block = Alloc(32);
  Free(block);
  EXPECT_EXIT(KMemFree(block, "caller.cpp", 77, 0), testing::ExitedWithCode(1),
              std::string(kInvalidBlock) + "(.|\n)*");
  EXPECT_EXIT(KMemFree(block, "caller.cpp", 77, 0), testing::ExitedWithCode(1), "File:\tcaller.cpp\nLine:\t77");
  // An upper buddy that merged into its lower half is refused too, while
  // another block keeps the region mapped.
  void *lower = Alloc(8);
  void *upper = Alloc(8);
  void *keep = Alloc(100);
  Free(lower);
  Free(upper);
  EXPECT_EXIT(KMemFree(upper, "caller.cpp", 78, 0), testing::ExitedWithCode(1), kInvalidBlock);
  EXPECT_EXIT(KMemGetSize(lower, "caller.cpp", 78), testing::ExitedWithCode(1), kInvalidBlock);
  Free(keep);
}

TEST_F(HeapDeathTest, ForeignPointersAreInvalidBlocks) {
  char *block = static_cast<char *>(Alloc(4000));
  memset(block, 0, 4000);
  uint64_t stack[4] = {1, 1, 1, 1};
  void *fromMalloc = malloc(64);
  struct Case {
    const char *name;
    void *pointer;
  } cases[] = {
      {"inside a block", block + 64},
      {"misaligned", block + 3},
      {"on the stack", &stack[2]},
      {"from malloc", fromMalloc},
      {"unmapped", reinterpret_cast<void *>(24)},
      {"uncommitted page of a region", reinterpret_cast<void *>(RegionBase(block) + (kRegion >> 1) + kPage + 8)},
  };
  for (const Case &c : cases) {
    EXPECT_EXIT(KMemFree(c.pointer, "caller.cpp", 5, 0), testing::ExitedWithCode(1), kInvalidBlock) << c.name;
    EXPECT_EXIT(KMemGetSize(c.pointer, "caller.cpp", 5), testing::ExitedWithCode(1), kInvalidBlock) << c.name;
    EXPECT_EXIT(KMemReAlloc(c.pointer, 9, "caller.cpp", 5, 0), testing::ExitedWithCode(1), kInvalidBlock)
        << c.name;
  }
  free(fromMalloc);
  Free(block);
}

TEST_F(HeapDeathTest, ExhaustionIsOutOfMemory) {
  // The out-of-memory report names code 8 and the caller's place; no message.
  const char kOutOfMemory[] = "Not enough memory resources(.|\n)*File:\tcaller.cpp\nLine:\t9\n\n\n\nPress OK";
  EXPECT_EXIT(KMemAlloc((size_t(1) << 31) - 7, "caller.cpp", 9, 0), testing::ExitedWithCode(1), kOutOfMemory);
#if SIZE_MAX > 0xFFFFFFFFu
  const size_t farAway = size_t(1) << 40, past32Bits = size_t(1) << 32;
#else
  // A 32-bit size cannot name those; the largest sizes stand in for them.
  const size_t farAway = ~size_t(0), past32Bits = ~size_t(0) - 4095;
#endif
  EXPECT_EXIT(KMemAlloc(farAway, "caller.cpp", 9, 0), testing::ExitedWithCode(1), kOutOfMemory);
  void *block = Alloc(8);
  EXPECT_EXIT(KMemReAlloc(block, past32Bits, "caller.cpp", 9, 0), testing::ExitedWithCode(1), kOutOfMemory);
  // Every one of the 128 region slots taken: the next region cannot be had.
  EXPECT_EXIT(
      {
        while (KMemRegionCount() < 128) KMemAlloc(kRegion - 8, "fill.cpp", 1, 0);
        KMemAlloc(kRegion - 8, "caller.cpp", 9, 0);
      },
      testing::ExitedWithCode(1), kOutOfMemory);
  Free(block);
}

// Caps the address space at what the process maps now plus `room`, so the
// mapping after that fails.
#ifndef _WIN32
void FreezeAddressSpace(size_t room = 0) {
  unsigned long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(fscanf(statm, "%lu", &pages), 1);
  fclose(statm);
  rlimit limit{pages * kPage + room, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}
#endif

TEST_F(HeapDeathTest, FreeHeapThatCannotGrowIsReportedFromTheHeap) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no limit on a process's address space (RLIMIT_AS) to run the heap out of it";
#else
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer maps memory of its own while the process runs";
#endif
#endif
  // A whole region in use, then shrunk: its free upper halves need the free
  // heaps' first arrays, and the platform has no address space left to give.
  void *block = Alloc(kRegion - 8);
  EXPECT_EXIT(
      {
        FreezeAddressSpace();
        KMemReAlloc(block, 8, "caller.cpp", 4, 0);
      },
      testing::ExitedWithCode(1), "Not enough memory resources(.|\n)*File:\t[^\n]*KMem3\\.cpp\n");
  Free(block);
#endif
}

TEST_F(HeapDeathTest, RegionLookupThatCannotBeHadIsOutOfMemory) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no limit on a process's address space (RLIMIT_AS) to run the heap out of it";
#else
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer maps memory of its own while the process runs";
#endif
#endif
  // A region given back leaves its aligned space free to be had again, and a
  // heap started afresh has no page of its region look-up: with room for
  // the region and nothing more, the look-up page is what the platform
  // refuses.
  EXPECT_EXIT(
      {
        Free(Alloc(kRegion - 8));
        KMemDestroy();
        KMemInitialize();
        FreezeAddressSpace(kRegion);
        KMemAlloc(8, "caller.cpp", 6, 0);
      },
      testing::ExitedWithCode(1), "Not enough memory resources(.|\n)*File:\tcaller.cpp\nLine:\t6\n");
#endif
}

TEST(HeapStoppedDeathTest, AllocationBeforeStartIsOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(KMemAlloc(16, "caller.cpp", 3, 0), testing::ExitedWithCode(1), "Not enough memory resources");
  EXPECT_EXIT(KMemReAlloc(nullptr, 16, "caller.cpp", 3, 0), testing::ExitedWithCode(1), "Not enough memory resources");
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Under AddressSanitizer free blocks and the slack behind live ones are
// poisoned, so stray reads are caught where they happen.
TEST_F(HeapDeathTest, SanitizerCatchesUseAfterFreeAndOverruns) {
  volatile char *block = static_cast<char *>(Alloc(20));
  volatile char *neighbour = block + 32;  // the free buddy's bytes
  EXPECT_DEATH(block[20] = 1, "AddressSanitizer");
  EXPECT_DEATH((void)neighbour[0], "use-after-poison");
  void *keep = Alloc(20);  // takes the buddy, so the freed block stays mapped
  Free(const_cast<char *>(block));
  EXPECT_DEATH((void)block[0], "use-after-poison");
  Free(keep);
}
#endif
#endif
