// test_mem_model.cpp - randomised runs of allocations, reallocations and frees
// checked against a shadow model: contents, sizes, alignment, the heap's six
// counters, the committed pages against the physical memory behind them,
// and the regions given back at the end. The threaded run shares one heap
// between four threads.
#include "KMem.h"
#include "KMemInternal.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRegion = size_t(1) << 24;
constexpr uintptr_t kPage = 4096;

uint32_t OrderOf(size_t size) {
  uint32_t order = 3;
  while ((size_t(1) << order) < size + 8) ++order;
  return order;
}

bool IsRegionBlock(size_t size) { return OrderOf(size) <= 24; }

// What a live block occupies: its power of two, or the platform's 64 KB units.
size_t BlockBytes(size_t size) {
  return IsRegionBlock(size) ? size_t(1) << OrderOf(size) : (size + 8 + 65535) & ~size_t(65535);
}

struct LiveBlock {
  unsigned char *pointer;
  size_t size;
  uint8_t seed;
};

inline uint8_t PatternByte(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed + i * 7 + (i >> 9)); }

struct SizeMix {
  size_t largest;       // cap on the rare big requests
  int bigPerThousand;   // how often a request is 256 KB or more
};

class Model {
public:
  Model(uint64_t seed, SizeMix mix) : random_(seed), mix_(mix) {}

  size_t RandomSize() {
    int roll = Uniform(0, 999);
    if (roll < mix_.bigPerThousand) {
      if (Uniform(0, 9) == 0) return Uniform(kRegion - 16, mix_.largest);  // either side of 16 MB
      return Uniform(256 * 1024, 4 * 1024 * 1024);
    }
    if (roll < 700) return Uniform(0, 256);
    if (roll < 920) return Uniform(257, 16 * 1024);
    return Uniform(16 * 1024, 256 * 1024);
  }

  size_t Uniform(size_t low, size_t high) {
    if (high <= low) return low;
    return std::uniform_int_distribution<size_t>(low, high)(random_);
  }

  void Fill(LiveBlock &block, size_t from) {
    for (size_t i = from; i < block.size; ++i) block.pointer[i] = PatternByte(block.seed, i);
  }

  // Large blocks are checked at their ends and at a stride, small ones whole.
  void ExpectContents(const LiveBlock &block, size_t upTo) {
    size_t stride = upTo > 65536 ? 4093 : 1;
    for (size_t i = 0; i < upTo; i += (i < 256 || upTo - i < 256) ? 1 : stride)
      ASSERT_EQ(block.pointer[i], PatternByte(block.seed, i)) << "byte " << i << " of " << block.size;
  }

  void ExpectShape(const LiveBlock &block) {
    ASSERT_EQ(KMemGetSize(block.pointer, __FILE__, __LINE__), block.size);
    uintptr_t header = reinterpret_cast<uintptr_t>(block.pointer) - 8;
    uintptr_t alignment = IsRegionBlock(block.size) ? uintptr_t(1) << OrderOf(block.size) : kPage;
    ASSERT_EQ(header % alignment, 0u) << "size " << block.size;
  }

  void Allocate() {
    LiveBlock block{nullptr, RandomSize(), static_cast<uint8_t>(Uniform(0, 255))};
    uint32_t flags = Uniform(0, 2) == 0 ? KMEM_ZERO : 0;
    void *pointer = Uniform(0, 9) == 0 ? KMemReAlloc(nullptr, block.size, __FILE__, __LINE__, flags)
                                       : KMemAlloc(block.size, __FILE__, __LINE__, flags);
    ASSERT_NE(pointer, nullptr);
    block.pointer = static_cast<unsigned char *>(pointer);
    if (flags & KMEM_ZERO) {
      for (size_t i = 0; i < block.size; i += block.size > 65536 ? 511 : 1) ASSERT_EQ(block.pointer[i], 0);
    }
    Fill(block, 0);
    blocks_.push_back(block);
    ExpectShape(blocks_.back());
  }

  void Release() {
    size_t index = Uniform(0, blocks_.size() - 1);
    ExpectContents(blocks_[index], blocks_[index].size);
    ASSERT_EQ(KMemFree(blocks_[index].pointer, __FILE__, __LINE__, 0), 1);
    blocks_[index] = blocks_.back();
    blocks_.pop_back();
  }

  void Reallocate() {
    size_t index = Uniform(0, blocks_.size() - 1);
    LiveBlock &block = blocks_[index];
    ExpectContents(block, block.size);
    size_t size = Uniform(0, 1) ? RandomSize() : Uniform(block.size / 2, block.size + block.size / 2 + 16);
    if (Uniform(0, 99) == 0) size = 0;
    uint32_t flags = (Uniform(0, 2) == 0 ? KMEM_ZERO : 0) | (Uniform(0, 2) == 0 ? KMEM_NO_MOVE : 0);
    void *result = KMemReAlloc(block.pointer, size, __FILE__, __LINE__, flags);
    if (size == 0) {
      ASSERT_EQ(result, nullptr);
      blocks_[index] = blocks_.back();
      blocks_.pop_back();
      return;
    }
    if (!result) {
      // Only a block that must not move may be refused, and it is untouched.
      ASSERT_TRUE(flags & KMEM_NO_MOVE);
      ASSERT_TRUE(size > block.size || !IsRegionBlock(block.size));
      ExpectShape(block);
      ExpectContents(block, block.size);
      return;
    }
    if (flags & KMEM_NO_MOVE) {
      ASSERT_EQ(result, block.pointer);
    }
    if (size <= block.size && IsRegionBlock(block.size)) {
      ASSERT_EQ(result, block.pointer);  // shrinks in place
    }
    size_t oldSize = block.size;
    block.pointer = static_cast<unsigned char *>(result);
    block.size = size;
    ExpectContents(block, oldSize < size ? oldSize : size);
    if (flags & KMEM_ZERO) {
      for (size_t i = oldSize; i < size; i += size - oldSize > 65536 ? 509 : 1) ASSERT_EQ(block.pointer[i], 0);
    }
    Fill(block, oldSize < size ? oldSize : size);
    ExpectShape(block);
  }

  // One random step, leaning towards allocation while below `target` blocks.
  void Step(size_t target) {
    int roll = static_cast<int>(Uniform(0, 99));
    bool grow = blocks_.size() < target;
    if (blocks_.empty() || roll < (grow ? 55 : 25))
      Allocate();
    else if (roll < (grow ? 75 : 80))
      Release();
    else
      Reallocate();
  }

  void ReleaseAll() {
    while (!blocks_.empty()) Release();
  }

  const std::vector<LiveBlock> &Blocks() const { return blocks_; }

  void ExpectAllContents() {
    for (const LiveBlock &block : blocks_) {
      ExpectShape(block);
      ExpectContents(block, block.size);
    }
  }

private:
  std::mt19937_64 random_;
  SizeMix mix_;
  std::vector<LiveBlock> blocks_;
};

// The heap's counters, regions and page map against what the live blocks
// imply. Only valid while no other thread uses the heap.
void ExpectHeapMatches(const std::vector<LiveBlock> &blocks, uint64_t &lastFreeHeapBytes, bool probePlatform) {
  uint64_t requested = 0, slack = 0, big = 0;
  std::set<uintptr_t> regions, pages;
  for (const LiveBlock &block : blocks) {
    uintptr_t header = reinterpret_cast<uintptr_t>(block.pointer) - 8;
    requested += block.size;
    slack += BlockBytes(block.size) - block.size - 8;
    if (!IsRegionBlock(block.size)) {
      big += BlockBytes(block.size);
      continue;
    }
    regions.insert(header & ~(kRegion - 1));
    uintptr_t end = header + (OrderOf(block.size) >= 12 ? block.size + 8 : 1);
    for (uintptr_t page = header & ~(kPage - 1); page < end; page += kPage) pages.insert(page);
  }
  KMEM_COUNTERS c;
  KMemGetCounters(&c);
  EXPECT_EQ(c.headerBytes, 8 * blocks.size());
  EXPECT_EQ(c.requestedBytes, requested);
  EXPECT_EQ(c.slackBytes, slack);
  EXPECT_GE(c.freeHeapBytes, lastFreeHeapBytes);  // the arrays never shrink
  lastFreeHeapBytes = c.freeHeapBytes;
  EXPECT_EQ(c.committedBytes, c.freeHeapBytes + big);
  EXPECT_EQ(c.reservedBytes, c.freeHeapBytes + big + kRegion * regions.size());
  EXPECT_EQ(KMemRegionCount(), regions.size());

  // Committed: the pages live blocks reach, plus the first page of each free
  // block of order 12 or more, and nothing else.
  uint64_t freeBlocks = 0, freeFirstPages = 0;
  for (uint32_t order = 3; order <= 24; ++order) {
    freeBlocks += KMemFreeBlockCount(order);
    if (order >= 12) freeFirstPages += KMemFreeBlockCount(order);
  }
  EXPECT_GE(c.freeHeapBytes, 8 * freeBlocks);
  EXPECT_EQ(KMemCommittedRegionPages(), pages.size() + freeFirstPages);
  for (uintptr_t page : pages) ASSERT_EQ(KMemIsRegionPageCommitted(reinterpret_cast<void *>(page)), 1);

  // Physical memory backs no page but the committed ones: every page given
  // back has gone at once. (Committed pages may be missing only where the
  // system has swapped them out; their contents are checked elsewhere.) The
  // pointer test answers from the page map.
  if (!probePlatform) return;
  std::vector<unsigned char> resident(kRegion / kPage);
  for (uintptr_t region : regions) {
#ifdef _WIN32
    // Committed is what the system calls committed.
    for (size_t i = 0; i < resident.size(); ++i) {
      MEMORY_BASIC_INFORMATION info{};
      ASSERT_EQ(VirtualQuery(reinterpret_cast<void *>(region + i * kPage), &info, sizeof info), sizeof info);
      resident[i] = info.State == MEM_COMMIT;
    }
#else
    ASSERT_EQ(mincore(reinterpret_cast<void *>(region), kRegion, resident.data()), 0);
#endif
    for (size_t i = 0; i < resident.size(); ++i) {
      void *page = reinterpret_cast<void *>(region + i * kPage);
      int committed = KMemIsRegionPageCommitted(page);
      if (resident[i] & 1) {
        ASSERT_EQ(committed, 1) << page;
      }
      ASSERT_EQ(KMemIsBadPointer(page, 1, 0), !committed) << page;
    }
  }
}

void ExpectEmptyHeap() {
  KMEM_COUNTERS c;
  KMemGetCounters(&c);
  EXPECT_EQ(c.headerBytes, 0u);
  EXPECT_EQ(c.requestedBytes, 0u);
  EXPECT_EQ(c.slackBytes, 0u);
  EXPECT_EQ(c.committedBytes, c.freeHeapBytes);
  EXPECT_EQ(c.reservedBytes, c.freeHeapBytes);
  EXPECT_EQ(KMemRegionCount(), 0u);
  EXPECT_EQ(KMemCommittedRegionPages(), 0u);
  for (uint32_t order = 0; order < 32; ++order) EXPECT_EQ(KMemFreeBlockCount(order), 0u) << order;
}

class HeapModelTest : public testing::Test {
protected:
  void SetUp() override { KMemInitialize(); }
  void TearDown() override { KMemDestroy(); }
};

TEST_F(HeapModelTest, RandomOperationsMatchTheModel) {
  Model model(20261218, SizeMix{kRegion + 3 * 65536, 8});
  uint64_t freeHeapBytes = 0;
  // Rising and falling tides of live blocks, so regions fill, split and empty.
  const size_t tides[] = {300, 40, 600, 0, 200};
  int checkpoint = 0;
  for (size_t target : tides) {
    for (int step = 0; step < 2500; ++step) {
      model.Step(target);
      if (HasFatalFailure()) return;
      if (step % 250 == 249) {
        ExpectHeapMatches(model.Blocks(), freeHeapBytes, ++checkpoint % 4 == 0);
        model.ExpectAllContents();
        if (HasFatalFailure()) return;
      }
    }
    if (target == 0) {
      model.ReleaseAll();
      ExpectEmptyHeap();
    }
  }
  model.ExpectAllContents();
  model.ReleaseAll();
  ExpectHeapMatches(model.Blocks(), freeHeapBytes, false);
  ExpectEmptyHeap();
}

TEST_F(HeapModelTest, FourThreadsShareOneHeap) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      Model model(1000 + t, SizeMix{2 * 1024 * 1024, 2});
      for (int step = 0; step < 3000; ++step) {
        model.Step(step < 2000 ? 150 : 20);
        if (step % 500 == 499) model.ExpectAllContents();
        if (testing::Test::HasFatalFailure()) {
          failures[t] = 1;
          return;
        }
      }
      model.ExpectAllContents();
      model.ReleaseAll();
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  ExpectEmptyHeap();
}

}  // namespace
