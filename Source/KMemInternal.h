// KMemInternal.h - views into the heap's bookkeeping for the heap's own tests:
// the six counters, the regions and the committed pages of each region.
#pragma once

#include <cstdint>

struct KMEM_COUNTERS {
  uint64_t headerBytes;     // 8 per live block
  uint64_t requestedBytes;  // what the callers asked for
  uint64_t slackBytes;      // block size - requested - 8, over live blocks
  uint64_t freeHeapBytes;   // the free heaps' arrays
  uint64_t committedBytes;  // free-heap arrays and blocks above 16 MB
  uint64_t reservedBytes;   // regions, free-heap arrays and blocks above 16 MB
};

void KMemGetCounters(KMEM_COUNTERS *counters);
// Regions currently reserved.
uint32_t KMemRegionCount();
// Pages committed inside the regions, as the heap's page map records them.
uint32_t KMemCommittedRegionPages();
// 1 when the page holding `address` is committed, 0 when it is not, -1 when
// the address lies in no region.
int KMemIsRegionPageCommitted(const void *address);
// Free blocks waiting in the free heap of one order.
uint32_t KMemFreeBlockCount(uint32_t order);
