// test_mem_refused.cpp - the heap on a platform that refuses page commits on
// demand. This program links its own tracked-page calls in place of the
// platform's (on Linux a commit never fails), so the heap's answers to a
// refused commit can be seen: a block keeps a shape it can be freed from.
#include "KMem.h"
#include "KMemInternal.h"
#include "KPlatMemAlign.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {
bool g_refuseCommits = false;
}  // namespace

#ifdef _WIN32
// A reservation's pages must be committed before they are touched there.
int KPlatCommitTracked(void *address, size_t size) {
  return !g_refuseCommits && VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

int KPlatDecommitTracked(void *address, size_t size) { return VirtualFree(address, size, MEM_DECOMMIT) != 0; }
#else
int KPlatCommitTracked(void *, size_t) { return g_refuseCommits ? 0 : 1; }

int KPlatDecommitTracked(void *address, size_t size) { return madvise(address, size, MADV_DONTNEED) == 0; }
#endif

namespace {

constexpr size_t kRegion = size_t(1) << 24;

class RefusedCommitTest : public testing::Test {
protected:
  void SetUp() override { KMemInitialize(); }
  void TearDown() override {
    g_refuseCommits = false;
    KMemDestroy();
  }

  void *Alloc(size_t size) { return KMemAlloc(size, __FILE__, __LINE__, 0); }
  void *ReAlloc(void *pointer, size_t size, uint32_t flags) {
    return KMemReAlloc(pointer, size, __FILE__, __LINE__, flags);
  }
  size_t Size(void *pointer) { return KMemGetSize(pointer, __FILE__, __LINE__); }

  static void ExpectEmptyHeap() {
    KMEM_COUNTERS c;
    KMemGetCounters(&c);
    EXPECT_EQ(c.headerBytes + c.requestedBytes + c.slackBytes, 0u);
    EXPECT_EQ(KMemRegionCount(), 0u);
    EXPECT_EQ(KMemCommittedRegionPages(), 0u);
  }
};

TEST_F(RefusedCommitTest, RefusedGrowthKeepsTheLargerOrderWhenGrownAgain) {
  // A growth whose pages are refused leaves the block at the larger order
  // with its old size. Growing it later to a size of a smaller order must
  // not drop the order: the upper part would be lost to the heap, the block
  // could no longer merge, and the region would never go back.
  void *block = Alloc(5000);  // order 13 at the region base, its buddy free
  g_refuseCommits = true;
  EXPECT_EQ(ReAlloc(block, 16000, KMEM_NO_MOVE), nullptr);  // order 14: pages 2 and 3 refused
  g_refuseCommits = false;
  EXPECT_EQ(Size(block), 5000u);
  EXPECT_EQ(ReAlloc(block, 6000, KMEM_NO_MOVE), block);
  EXPECT_EQ(Size(block), 6000u);
  KMemFree(block, __FILE__, __LINE__, 0);
  ExpectEmptyHeap();
}

TEST_F(RefusedCommitTest, ShrinkKeepsTheUpperHalfThatCannotHoldAHeader) {
  // A free block needs its first page for its header; where that page is
  // refused the upper half stays part of the shrunk block.
  void *block = Alloc(kRegion - 8);
  g_refuseCommits = true;
  EXPECT_EQ(ReAlloc(block, 8, 0), block);
  g_refuseCommits = false;
  EXPECT_EQ(Size(block), 8u);
  KMEM_COUNTERS c;
  KMemGetCounters(&c);
  EXPECT_EQ(c.slackBytes, kRegion - 8 - 8);  // still the whole region
  EXPECT_EQ(KMemFreeBlockCount(23), 0u);
  void *other = Alloc(8);  // nothing was given to the free heaps: a new region
  EXPECT_EQ(KMemRegionCount(), 2u);
  KMemFree(other, __FILE__, __LINE__, 0);
  KMemFree(block, __FILE__, __LINE__, 0);
  ExpectEmptyHeap();
}

}  // namespace
