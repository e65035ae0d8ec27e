// KMem3.cpp - the library's heap: a buddy allocator over 16 MB regions of
// reserved address space.
//
// Blocks are powers of two from 8 bytes (order 3) to 16 MB (order 24), each
// opening with an 8-byte header; larger requests go to the platform whole.
// The free blocks of each order sit in a min-heap keyed by address, so the
// lowest free block is always used first: the heap stays compact and whole
// regions fall empty and go back to the platform. Memory is committed page by
// page, only where live blocks reach, plus the first page of every block of
// order 12 or more (smaller blocks live inside such a page).
//
// Every pointer handed back is validated before use. The heap keeps its
// regions 16 MB-aligned (the region of an address is found from its high bits)
// and records the commit state of each region's pages in a bitmap, which is
// the only truth about them: the regions are tracked reservations, whose
// pages the platform leaves readable and writable whether committed or not,
// so a commit costs no system call and a decommit only hands the physical
// pages back. Validation and the pointer test ask the bitmap inside the
// regions and the platform's probe outside them.
#include "KMem.h"

#include "KErr.h"
#include "KMemInternal.h"
#include "KPlatBase.h"
#include "KPlatFastLock.h"
#include "KPlatMem.h"
#include "KPlatMemAlign.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KMEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KMEM_ASAN 1
#endif
#endif
#ifdef KMEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uintptr_t KMEM_PAGE_SIZE = 4096;
constexpr uintptr_t KMEM_PAGE_MASK = 4095;
constexpr uint32_t KMEM_PAGE_SHIFT = 12;
constexpr uint32_t KMEM_COMMIT_ORDER = 12;
constexpr uint32_t KMEM_MIN_ORDER = 3;
constexpr uint32_t KMEM_REGION_ORDER = 24;
constexpr uint32_t KMEM_ORDER_COUNT = 32;
constexpr uint32_t KMEM_TOO_LARGE = 32;  // the order of a request no block can hold
constexpr size_t KMEM_REGION_SIZE = size_t(1) << KMEM_REGION_ORDER;
constexpr uint32_t KMEM_REGION_SLOTS = 128;
constexpr uint32_t KMEM_REGION_PAGES = KMEM_REGION_SIZE / KMEM_PAGE_SIZE;
constexpr size_t KMEM_HEADER_SIZE = 8;
constexpr size_t KMEM_MAX_REQUEST = (size_t(1) << 31) - KMEM_HEADER_SIZE;
constexpr size_t KMEM_BIG_GRANULARITY = 65536;
constexpr uint32_t KMEM_SIZE_BITS = 0xFFFFFFu;  // requested size held in word 0

// Region look-up: address >> 24 split into a 12-bit directory index and a
// 12-bit index into a 4096-byte page of region numbers (+1, 0 = none). That
// covers 48-bit user address spaces.
constexpr uint32_t KMEM_LOOKUP_BITS = 12;
constexpr uintptr_t KMEM_LOOKUP_SIZE = uintptr_t(1) << KMEM_LOOKUP_BITS;

// The two 32-bit words in front of every block's memory.
struct BLOCKHEADER {
  uint32_t word0;  // bit 0 in use; bits 1-7 region (or size bits 24-30); bits 8-31 size
  uint32_t word1;  // bits 0-4 order; bits 5-31 position in the free heap
};

struct FREEHEAP {
  uintptr_t *entries;
  uint32_t count;
  uint32_t capacity;
  uint32_t order;
};

struct HEAP {
  uint32_t pageSize;
  uint32_t pageMask;
  uint32_t commitOrder;
  FREEHEAP freeHeaps[KMEM_ORDER_COUNT];
  uintptr_t regions[KMEM_REGION_SLOTS];
  KMEM_COUNTERS counters;
  bool initialised;
  int topDown;  // extra allocation-type flag for blocks above 16 MB
  // A line of its own: threads waiting for the lock read it over and over,
  // which must not pull away the counters the owner is writing.
  alignas(64) KPLAT_FAST_LOCK lock;
  alignas(64) char lockPadding;
  // Validation aids, kept in step with every reservation and commit.
  uint8_t *regionLookup[KMEM_LOOKUP_SIZE];
  uint64_t committedPages[KMEM_REGION_SLOTS][KMEM_REGION_PAGES / 64];
  // Where the next region is likely to fit aligned: the last one given back,
  // or the space just below the last one reserved.
  uintptr_t regionHint;
};

HEAP g_heap;
bool g_started;  // KMemInitialize has run

const char *const KMEM_SOURCE_FILE = __FILE__;

// --- sanitizer hooks ---------------------------------------------------------
// Under AddressSanitizer the bytes of free blocks (all but their headers) and
// the slack behind each live block are poisoned, so a use after free is caught.

inline void Poison(uintptr_t address, size_t bytes) {
#ifdef KMEM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
#else
  (void)address, (void)bytes;
#endif
}

inline void Unpoison(uintptr_t address, size_t bytes) {
#ifdef KMEM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), bytes);
#else
  (void)address, (void)bytes;
#endif
}

inline bool IsPoisoned(uintptr_t address, size_t bytes) {
#ifdef KMEM_ASAN
  return __asan_region_is_poisoned(reinterpret_cast<void *>(address), bytes) != nullptr;
#else
  (void)address, (void)bytes;
  return false;
#endif
}

// --- small helpers ---------------------------------------------------------------

inline uintptr_t RoundUpToPage(uintptr_t value) { return (value + KMEM_PAGE_MASK) & ~KMEM_PAGE_MASK; }
inline size_t OrderBytes(uint32_t order) { return size_t(1) << order; }
inline BLOCKHEADER *Header(uintptr_t block) { return reinterpret_cast<BLOCKHEADER *>(block); }

// The smallest order whose block holds the request and its header.
uint32_t OrderOfRequest(size_t size) {
  if (size > KMEM_MAX_REQUEST) return KMEM_TOO_LARGE;
  size_t need = size + KMEM_HEADER_SIZE;
  if (need <= OrderBytes(KMEM_MIN_ORDER)) return KMEM_MIN_ORDER;
  return 64 - static_cast<uint32_t>(__builtin_clzll(need - 1));
}

size_t BigBlockBytes(size_t size) {
  return (size + KMEM_HEADER_SIZE + KMEM_BIG_GRANULARITY - 1) & ~(KMEM_BIG_GRANULARITY - 1);
}

inline bool IsInUse(const BLOCKHEADER *header) { return header->word0 & 1; }
inline uint32_t RegionBits(const BLOCKHEADER *header) { return (header->word0 >> 1) & 0x7F; }
inline uint32_t OrderOf(const BLOCKHEADER *header) { return header->word1 & 0x1F; }
inline uint32_t PositionOf(const BLOCKHEADER *header) { return header->word1 >> 5; }

size_t RequestedSize(const BLOCKHEADER *header) {
  size_t size = header->word0 >> 8;
  if (OrderOf(header) > KMEM_REGION_ORDER) size |= static_cast<size_t>(RegionBits(header)) << 24;
  return size;
}

// In use, inside region `region`: the size sits in bits 8-31.
void MarkInUse(BLOCKHEADER *header, uint32_t region, size_t size, uint32_t order) {
  header->word0 = 1u | (region << 1) | (static_cast<uint32_t>(size) << 8);
  header->word1 = order;
}

void SetRequestedSize(BLOCKHEADER *header, size_t size) {
  header->word0 = (header->word0 & 0xFFu) | (static_cast<uint32_t>(size) << 8);
}

void SetOrder(BLOCKHEADER *header, uint32_t order) { header->word1 = (header->word1 & ~0x1Fu) | order; }

void MarkFree(BLOCKHEADER *header, uint32_t region, uint32_t order) {
  header->word0 = region << 1;
  header->word1 = order;
}

// Every block in the free heap of an order has that order, so word 1 is
// written whole: no read of a header that is likely not in the cache.
inline void SetPosition(uintptr_t block, uint32_t position, uint32_t order) {
  Header(block)->word1 = order | (position << 5);
}

[[noreturn]] void Fatal(uint32_t code, const char *file, int32_t line);

// --- regions and their page maps ------------------------------------------------

// The region index holding `address`, or -1.
int RegionOfAddress(uintptr_t address) {
  uintptr_t key = address >> KMEM_REGION_ORDER;
  uintptr_t directory = key >> KMEM_LOOKUP_BITS;
  if (directory >= KMEM_LOOKUP_SIZE) return -1;
  const uint8_t *page = g_heap.regionLookup[directory];
  if (!page) return -1;
  return static_cast<int>(page[key & (KMEM_LOOKUP_SIZE - 1)]) - 1;
}

// Records region `region` at `base` in the look-up; false when the look-up
// page cannot be had.
bool EnterRegionLookup(uintptr_t base, uint32_t region) {
  uintptr_t key = base >> KMEM_REGION_ORDER;
  uintptr_t directory = key >> KMEM_LOOKUP_BITS;
  if (directory >= KMEM_LOOKUP_SIZE) return false;
  uint8_t *&page = g_heap.regionLookup[directory];
  if (!page) {
    page = static_cast<uint8_t *>(KPlatAllocate(KMEM_LOOKUP_SIZE, 0));
    if (!page) return false;
  }
  page[key & (KMEM_LOOKUP_SIZE - 1)] = static_cast<uint8_t>(region + 1);
  return true;
}

// Forgets the region at `base`; its look-up page may never have been had.
void LeaveRegionLookup(uintptr_t base) {
  uintptr_t key = base >> KMEM_REGION_ORDER;
  uintptr_t directory = key >> KMEM_LOOKUP_BITS;
  if (directory >= KMEM_LOOKUP_SIZE || !g_heap.regionLookup[directory]) return;
  g_heap.regionLookup[directory][key & (KMEM_LOOKUP_SIZE - 1)] = 0;
}

inline uint32_t PageInRegion(uint32_t region, uintptr_t address) {
  return static_cast<uint32_t>((address - g_heap.regions[region]) >> KMEM_PAGE_SHIFT);
}

inline bool IsPageCommitted(uint32_t region, uint32_t page) {
  return (g_heap.committedPages[region][page >> 6] >> (page & 63)) & 1;
}

// The first page in [from, to) whose commit bit is `committed`, or `to`.
uint32_t FindPage(uint32_t region, uint32_t from, uint32_t to, bool committed) {
  const uint64_t *words = g_heap.committedPages[region];
  uint64_t flip = committed ? 0 : ~uint64_t(0);
  uint32_t page = from;
  while (page < to) {
    uint64_t word = (words[page >> 6] ^ flip) >> (page & 63);
    if (word) {
      page += static_cast<uint32_t>(__builtin_ctzll(word));
      return page < to ? page : to;
    }
    page = (page | 63) + 1;
  }
  return to;
}

// The last page in [from, to) whose commit bit is `committed`, or `to`.
uint32_t FindLastPage(uint32_t region, uint32_t from, uint32_t to, bool committed) {
  const uint64_t *words = g_heap.committedPages[region];
  uint64_t flip = committed ? 0 : ~uint64_t(0);
  uint32_t end = to;
  while (end > from) {
    uint32_t page = end - 1;
    uint64_t word = (words[page >> 6] ^ flip) << (63 - (page & 63));
    if (word) {
      page -= static_cast<uint32_t>(__builtin_clzll(word));
      return page >= from ? page : to;
    }
    end = page & ~63u;
  }
  return to;
}

void MarkPages(uint32_t region, uint32_t first, uint32_t end, bool committed) {
  for (uint32_t page = first; page < end;) {
    uint32_t bits = 64 - (page & 63);
    if (bits > end - page) bits = end - page;
    uint64_t mask = (bits == 64 ? ~uint64_t(0) : ((uint64_t(1) << bits) - 1)) << (page & 63);
    if (committed)
      g_heap.committedPages[region][page >> 6] |= mask;
    else
      g_heap.committedPages[region][page >> 6] &= ~mask;
    page += bits;
  }
}

inline void *PageAddress(uint32_t region, uint32_t page) {
  return reinterpret_cast<void *>(g_heap.regions[region] + (uintptr_t(page) << KMEM_PAGE_SHIFT));
}

// Commits [begin, end) of a region (page-aligned). Committing a committed
// page again changes nothing, so one platform call spans from the first to
// the last page still to commit, whatever lies between.
bool CommitRange(uint32_t region, uintptr_t begin, uintptr_t end) {
  uint32_t first = PageInRegion(region, begin), last = PageInRegion(region, end);
  first = FindPage(region, first, last, false);
  if (first == last) return true;
  uint32_t stop = FindLastPage(region, first, last, false) + 1;
  if (!KPlatCommitTracked(PageAddress(region, first), size_t(stop - first) << KMEM_PAGE_SHIFT)) return false;
  MarkPages(region, first, stop, true);
  return true;
}

// Decommits the committed pages of [begin, end) (page-aligned), in one call
// from the first to the last of them: decommitting a page that holds nothing
// is harmless.
void DecommitRange(uint32_t region, uintptr_t begin, uintptr_t end) {
  uint32_t first = PageInRegion(region, begin), last = PageInRegion(region, end);
  first = FindPage(region, first, last, true);
  if (first == last) return;
  uint32_t stop = FindLastPage(region, first, last, true) + 1;
  if (!KPlatDecommitTracked(PageAddress(region, first), size_t(stop - first) << KMEM_PAGE_SHIFT)) return;
  MarkPages(region, first, stop, false);
}

inline bool CommitFirstPage(uint32_t region, uintptr_t block) {
  return CommitRange(region, block, block + KMEM_PAGE_SIZE);
}

// Reserves a new region; its whole space is the block returned (0 on failure).
uintptr_t CreateRegion() {
  uint32_t slot = 0;
  while (slot < KMEM_REGION_SLOTS && g_heap.regions[slot]) ++slot;
  if (slot == KMEM_REGION_SLOTS) return 0;
  void *space = KPlatReserveTracked(KMEM_REGION_SIZE, KMEM_REGION_SIZE, reinterpret_cast<void *>(g_heap.regionHint));
  if (!space) return 0;
  uintptr_t base = reinterpret_cast<uintptr_t>(space);
  g_heap.regionHint = base > KMEM_REGION_SIZE ? base - KMEM_REGION_SIZE : 0;
  g_heap.counters.reservedBytes += KMEM_REGION_SIZE;
  g_heap.regions[slot] = base;
  memset(g_heap.committedPages[slot], 0, sizeof g_heap.committedPages[slot]);
  if (!EnterRegionLookup(base, slot) || !CommitFirstPage(slot, base)) {
    LeaveRegionLookup(base);
    KPlatRelease(space, KMEM_REGION_SIZE);
    g_heap.regions[slot] = 0;
    g_heap.counters.reservedBytes -= KMEM_REGION_SIZE;
    return 0;
  }
  MarkInUse(Header(base), slot, 0, KMEM_REGION_ORDER);
  return base;
}

void ReleaseRegion(uint32_t region) {
  uintptr_t base = g_heap.regions[region];
  Unpoison(base, KMEM_REGION_SIZE);
  LeaveRegionLookup(base);
  KPlatRelease(reinterpret_cast<void *>(base), KMEM_REGION_SIZE);
  g_heap.regionHint = base;
  g_heap.regions[region] = 0;
  memset(g_heap.committedPages[region], 0, sizeof g_heap.committedPages[region]);
  g_heap.counters.reservedBytes -= KMEM_REGION_SIZE;
}

// --- free heaps ---------------------------------------------------------------------
// Array-based min-heaps of block addresses; each free block's header records
// its position so that a buddy can be taken out of the middle.

void SiftUp(FREEHEAP &heap, uint32_t position) {
  uintptr_t block = heap.entries[position];
  while (position > 0) {
    uint32_t parent = (position - 1) / 2;
    uintptr_t above = heap.entries[parent];
    if (block >= above) break;
    heap.entries[position] = above;
    SetPosition(above, position, heap.order);
    position = parent;
  }
  heap.entries[position] = block;
  SetPosition(block, position, heap.order);
}

// Which child is the lower one is a coin toss for addresses freed in random
// order, so it is chosen without a branch: a mispredicted one at every level
// cost more than the rest of the walk.
void SiftDown(FREEHEAP &heap, uint32_t position) {
  uintptr_t block = heap.entries[position];
  const uintptr_t *entries = heap.entries;
  for (;;) {
    uint32_t child = 2 * position + 1;
    if (child >= heap.count) break;
    uintptr_t below = entries[child];
    if (child + 1 < heap.count) {
      uintptr_t right = entries[child + 1];
      bool takeRight = right <= below;
      child += takeRight;
      below = takeRight ? right : below;
    }
    if (block <= below) break;
    heap.entries[position] = below;
    SetPosition(below, position, heap.order);
    position = child;
  }
  heap.entries[position] = block;
  SetPosition(block, position, heap.order);
}

// Doubles the array (or makes the first one). An array that cannot grow is
// fatal: the heap has nowhere to record free memory.
void GrowFreeHeap(FREEHEAP &heap) {
  uint32_t initialShift = 31 - heap.order < 14 ? 31 - heap.order : 14;
  uint32_t capacity = heap.capacity ? heap.capacity * 2 : 1u << initialShift;
  size_t bytes = size_t(capacity) * sizeof(uintptr_t);
  auto *entries = static_cast<uintptr_t *>(KPlatAllocate(bytes, 0));
  if (!entries) Fatal(KERR_WIN_NOT_ENOUGH_MEMORY, KMEM_SOURCE_FILE, __LINE__);
  if (heap.entries) {
    memcpy(entries, heap.entries, size_t(heap.count) * sizeof(uintptr_t));
    KPlatRelease(heap.entries, size_t(heap.capacity) * sizeof(uintptr_t));
  }
  size_t added = size_t(capacity - heap.capacity) * sizeof(uintptr_t);
  g_heap.counters.freeHeapBytes += added;
  g_heap.counters.committedBytes += added;
  g_heap.counters.reservedBytes += added;
  heap.entries = entries;
  heap.capacity = capacity;
}

void PushFree(uintptr_t block, uint32_t order) {
  FREEHEAP &heap = g_heap.freeHeaps[order];
  if (heap.count == heap.capacity) GrowFreeHeap(heap);
  heap.entries[heap.count] = block;
  SiftUp(heap, heap.count++);
}

// The moved last entry goes either up or down, never both: if it is lower
// than the parent of the hole it is lower than everything under the hole too.
void RemoveFree(uint32_t order, uint32_t position) {
  FREEHEAP &heap = g_heap.freeHeaps[order];
  --heap.count;
  if (position == heap.count) return;
  uintptr_t last = heap.entries[heap.count];
  heap.entries[position] = last;
  if (position > 0 && last < heap.entries[(position - 1) / 2])
    SiftUp(heap, position);
  else
    SiftDown(heap, position);
}

// Makes the block at `block` a free block of `order` and files it.
void AddFreeBlock(uintptr_t block, uint32_t region, uint32_t order) {
  Poison(block + KMEM_HEADER_SIZE, OrderBytes(order) - KMEM_HEADER_SIZE);
  Unpoison(block, KMEM_HEADER_SIZE);
  MarkFree(Header(block), region, order);
  PushFree(block, order);
}

// --- obtaining and releasing blocks ----------------------------------------------------

// Page ranges to commit, handed in from the highest address down; a range
// that ends where the previous one begins joins it, so neighbouring pages go
// to the platform in one call.
class CommitRun {
public:
  explicit CommitRun(uint32_t region) : region_(region) {}
  bool Add(uintptr_t begin, uintptr_t end) {
    if (begin_ && end == begin_) {
      begin_ = begin;
      return true;
    }
    if (!Flush()) return false;
    begin_ = begin;
    end_ = end;
    return true;
  }
  bool Flush() {
    bool done = !begin_ || CommitRange(region_, begin_, end_);
    begin_ = end_ = 0;
    return done;
  }

private:
  uint32_t region_;
  uintptr_t begin_ = 0, end_ = 0;
};

// A block of order `order` (24 or less) for `size` bytes, marked in use,
// taken from the lowest free block that holds it, split down as needed; its
// pages are committed up to its last requested byte when its order is above
// 12. The upper halves split off get their first pages committed before
// their headers are written, in as few calls as their neighbourhood allows
// (the upper halves of orders 12 and 13 touch, and so does the block's own
// range with the upper half beside it when the block is nearly full).
uintptr_t ObtainBlock(uint32_t order, size_t size) {
  uint32_t found = order;
  while (found <= KMEM_REGION_ORDER && g_heap.freeHeaps[found].count == 0) ++found;
  uintptr_t block;
  if (found > KMEM_REGION_ORDER) {
    block = CreateRegion();
    if (!block) return 0;
    found = KMEM_REGION_ORDER;
  } else {
    block = g_heap.freeHeaps[found].entries[0];
    RemoveFree(found, 0);
  }
  uint32_t region = RegionBits(Header(block));
  CommitRun commits(region);
  for (uint32_t split = found; split > order && split > KMEM_COMMIT_ORDER; --split) {
    uintptr_t upper = block + OrderBytes(split - 1);
    if (!commits.Add(upper, upper + KMEM_PAGE_SIZE)) return 0;
  }
  if (order > KMEM_COMMIT_ORDER) {
    uintptr_t end = RoundUpToPage(block + size + KMEM_HEADER_SIZE);
    if (end > block + KMEM_PAGE_SIZE && !commits.Add(block + KMEM_PAGE_SIZE, end)) return 0;
  }
  if (!commits.Flush()) return 0;
  while (found > order) {
    --found;
    AddFreeBlock(block + OrderBytes(found), region, found);
  }
  MarkInUse(Header(block), region, size, order);
  return block;
}

uintptr_t AllocateBigBlock(size_t size, uint32_t order) {
  size_t bytes = BigBlockBytes(size);
  void *space = KPlatAllocate(bytes, g_heap.topDown);
  if (!space) return 0;
  uintptr_t block = reinterpret_cast<uintptr_t>(space);
  BLOCKHEADER *header = Header(block);
  header->word0 = 1u | static_cast<uint32_t>(((size >> 24) & 0x7F) << 1) |
                  static_cast<uint32_t>((size & KMEM_SIZE_BITS) << 8);
  header->word1 = order;
  KMEM_COUNTERS &c = g_heap.counters;
  c.headerBytes += KMEM_HEADER_SIZE;
  c.requestedBytes += size;
  c.slackBytes += bytes - size - KMEM_HEADER_SIZE;
  c.committedBytes += bytes;
  c.reservedBytes += bytes;
  return block;
}

// A live block for `size` bytes with its pages committed and counted; 0 when
// the address space is exhausted.
uintptr_t AllocateLocked(size_t size, uint32_t order) {
  if (order > KMEM_REGION_ORDER) return AllocateBigBlock(size, order);
  uintptr_t block = ObtainBlock(order, size);
  if (!block) return 0;
  KMEM_COUNTERS &c = g_heap.counters;
  c.headerBytes += KMEM_HEADER_SIZE;
  c.requestedBytes += size;
  c.slackBytes += OrderBytes(order) - size - KMEM_HEADER_SIZE;
  Unpoison(block, KMEM_HEADER_SIZE + size);
  Poison(block + KMEM_HEADER_SIZE + size, OrderBytes(order) - KMEM_HEADER_SIZE - size);
  return block;
}

// Whether the buddy of `block` at `order` is a free block of that order.
bool IsFreeBuddy(uint32_t region, uintptr_t buddy, uint32_t order) {
  if (!IsPageCommitted(region, PageInRegion(region, buddy))) return false;
  const BLOCKHEADER *header = Header(buddy);
  return !IsInUse(header) && OrderOf(header) == order;
}

void ReleaseLocked(uintptr_t block) {
  BLOCKHEADER *header = Header(block);
  uint32_t order = OrderOf(header);
  size_t size = RequestedSize(header);
  KMEM_COUNTERS &c = g_heap.counters;
  c.headerBytes -= KMEM_HEADER_SIZE;
  c.requestedBytes -= size;
  if (order > KMEM_REGION_ORDER) {
    size_t bytes = BigBlockBytes(size);
    c.slackBytes -= bytes - size - KMEM_HEADER_SIZE;
    c.committedBytes -= bytes;
    c.reservedBytes -= bytes;
    KPlatRelease(header, bytes);
    return;
  }
  c.slackBytes -= OrderBytes(order) - size - KMEM_HEADER_SIZE;
  uint32_t region = RegionBits(header);
  uintptr_t base = g_heap.regions[region];
  // Marked free at once: when it merges into a lower buddy its header is not
  // written again, and freeing it a second time must still be refused.
  MarkFree(header, region, order);
  // The pages to give back - the block's own behind its first page, and the
  // first page of the upper half at each merge of order 12 or more - all lie
  // behind the first page of the merged block, which is then free and holds
  // nothing else committed. They go back in one call once the merge is done
  // (the buddies looked at on the way lie outside the merged block), and not
  // at all when the whole region goes back.
  uintptr_t decommitEnd = order > KMEM_COMMIT_ORDER ? RoundUpToPage(block + size + KMEM_HEADER_SIZE) : 0;
  Poison(block + KMEM_HEADER_SIZE, OrderBytes(order) - KMEM_HEADER_SIZE);
  while (order < KMEM_REGION_ORDER) {
    uintptr_t buddy = base + ((block - base) ^ OrderBytes(order));
    if (!IsFreeBuddy(region, buddy, order)) break;
    RemoveFree(order, PositionOf(Header(buddy)));
    uintptr_t upper = buddy > block ? buddy : block;
    Poison(upper, KMEM_HEADER_SIZE);
    block = buddy < block ? buddy : block;
    if (order >= KMEM_COMMIT_ORDER) decommitEnd = block + OrderBytes(order + 1);
    ++order;
  }
  if (order == KMEM_REGION_ORDER) {
    ReleaseRegion(region);
    return;
  }
  if (decommitEnd) DecommitRange(region, block + KMEM_PAGE_SIZE, decommitEnd);
  MarkFree(Header(block), region, order);
  PushFree(block, order);
}

// --- validation ------------------------------------------------------------------------

bool IsValidHeader(uintptr_t address) {
  int region = RegionOfAddress(address);
  if (region >= 0) {
    // Inside a region every block header is 8-aligned and lies on a page the
    // page map knows, so the kernel need not be asked.
    if (address & 7) return false;
    if (!IsPageCommitted(region, PageInRegion(region, address))) return false;
    if (IsPoisoned(address, KMEM_HEADER_SIZE)) return false;
    const BLOCKHEADER *header = Header(address);
    if (!IsInUse(header)) return false;
    uint32_t order = OrderOf(header);
    if (order > KMEM_REGION_ORDER) return false;  // blocks above 16 MB never lie in a region
    if (RegionBits(header) != static_cast<uint32_t>(region)) return false;
    return ((address - g_heap.regions[region]) & (OrderBytes(order) - 1)) == 0;
  }
  if (KPlatIsBadReadPtr(reinterpret_cast<const void *>(address), KMEM_HEADER_SIZE)) return false;
  if (IsPoisoned(address, KMEM_HEADER_SIZE)) return false;
  const BLOCKHEADER *header = Header(address);
  if (!IsInUse(header)) return false;
  uint32_t order = OrderOf(header);
  // A header of order 24 or less names a region it does not lie in.
  if (order <= KMEM_REGION_ORDER) return false;
  return OrderBytes(order) >= RequestedSize(header) && (address & KMEM_PAGE_MASK) == 0;
}

// The header in front of `pointer`, after validation (fatal when invalid).
uintptr_t ValidBlock(void *pointer, const char *file, int32_t line) {
  uintptr_t block = reinterpret_cast<uintptr_t>(pointer) - KMEM_HEADER_SIZE;
  if (!IsValidHeader(block)) Fatal(KERR_MEMORY_INVALID_BLOCK, file, line);
  return block;
}

// --- in-place resizing -----------------------------------------------------------------

void ShrinkInPlace(uintptr_t block, size_t oldSize, size_t newSize, uint32_t newOrder) {
  BLOCKHEADER *header = Header(block);
  uint32_t order = OrderOf(header);
  uint32_t region = RegionBits(header);
  if (order > KMEM_COMMIT_ORDER) {
    uintptr_t from = RoundUpToPage(block + newSize + KMEM_HEADER_SIZE);
    uintptr_t to = RoundUpToPage(block + oldSize + KMEM_HEADER_SIZE);
    if (from < to) DecommitRange(region, from, to);
  }
  Poison(block + KMEM_HEADER_SIZE + newSize, oldSize - newSize);
  SetRequestedSize(header, newSize);
  g_heap.counters.requestedBytes -= oldSize - newSize;
  g_heap.counters.slackBytes += oldSize - newSize;
  while (newOrder < order) {
    uintptr_t upper = block + OrderBytes(order - 1);
    // Without its first page the upper half cannot carry a header: keep it.
    if (order - 1 >= KMEM_COMMIT_ORDER && !CommitFirstPage(region, upper)) break;
    --order;
    AddFreeBlock(upper, region, order);
    g_heap.counters.slackBytes -= OrderBytes(order);
  }
  SetOrder(header, order);
}

bool GrowInPlace(uintptr_t block, size_t oldSize, size_t newSize, uint32_t newOrder) {
  BLOCKHEADER *header = Header(block);
  uint32_t order = OrderOf(header);
  uint32_t region = RegionBits(header);
  // A block can hold a larger order than its size needs (a growth whose
  // pages were refused, a split whose upper half could not be had); lowering
  // it here would lose the part above to the heap for good.
  if (newOrder < order) newOrder = order;
  uintptr_t offset = block - g_heap.regions[region];
  for (uint32_t j = order; j < newOrder; ++j)
    if ((offset & OrderBytes(j)) || !IsFreeBuddy(region, block + OrderBytes(j), j)) return false;
  // The first page of every buddy taken in (order 12 or more) lies behind
  // the old size and before the new one, so it would be decommitted only to
  // be committed again at once: it is kept and cleared instead, as a fresh
  // commit would leave it.
  for (uint32_t j = order; j < newOrder; ++j) {
    uintptr_t buddy = block + OrderBytes(j);
    RemoveFree(j, PositionOf(Header(buddy)));
    if (j >= KMEM_COMMIT_ORDER) {
      Unpoison(buddy, KMEM_PAGE_SIZE);
      memset(reinterpret_cast<void *>(buddy), 0, KMEM_PAGE_SIZE);
    }
    Poison(buddy, j >= KMEM_COMMIT_ORDER ? KMEM_PAGE_SIZE : KMEM_HEADER_SIZE);
    g_heap.counters.slackBytes += OrderBytes(j);
  }
  SetOrder(header, newOrder);
  if (newOrder > KMEM_COMMIT_ORDER) {
    uintptr_t from = RoundUpToPage(block + oldSize + KMEM_HEADER_SIZE);
    uintptr_t to = RoundUpToPage(block + newSize + KMEM_HEADER_SIZE);
    if (from < to && !CommitRange(region, from, to)) {
      DecommitRange(region, from, to);  // the kept buddy pages, as before the attempt
      return false;
    }
  }
  Unpoison(block + KMEM_HEADER_SIZE + oldSize, newSize - oldSize);
  SetRequestedSize(header, newSize);
  g_heap.counters.requestedBytes += newSize - oldSize;
  g_heap.counters.slackBytes -= newSize - oldSize;
  return true;
}

// --- locking and fatal reports ------------------------------------------------------------

class HeapLock {
public:
  HeapLock() { KPlatEnterFastLock(&g_heap.lock); }
  ~HeapLock() { KPlatLeaveFastLock(&g_heap.lock); }
  HeapLock(const HeapLock &) = delete;
  HeapLock &operator=(const HeapLock &) = delete;
};

struct KMEM_MESSAGE {
  uint32_t code;
  const char *text;
};

constexpr KMEM_MESSAGE KMEM_MESSAGES[] = {
    {KERR_ASSERTION_FAILURE, "KMem3: Break On AllocId"},
    {KERR_MEMORY_CORRUPT, "KMem3: Heap corrupt; block header has been overwritten"},
    {KERR_MEMORY_INVALID_BLOCK, "KMem3: Pointer does not refer to a valid allocated block of memory"},
    {KERR_MEMORY_NOT_INITIALIZED,
     "KMem3: Not initialized.  Verify linker entrypoint is set to 'KilnStaticEntryPoint' (defined in KilnStartup)"},
    {KERR_MEMORY_NEVER_RELEASED, "KMem3: Memory was allocated and never released"},
};

const char *MessageText(uint32_t code) {
  for (const KMEM_MESSAGE &message : KMEM_MESSAGES)
    if (message.code == code) return message.text;
  return nullptr;
}

void Fatal(uint32_t code, const char *file, int32_t line) {
  KErrDisplay(code, file, line, MessageText(code), 0, 1);
  KPlatExitProcess(1);
}

void ResetHeap() {
  HEAP &heap = g_heap;
  heap.counters = KMEM_COUNTERS{};
  for (uint32_t order = 0; order < KMEM_ORDER_COUNT; ++order)
    heap.freeHeaps[order] = FREEHEAP{nullptr, 0, 0, order};
  memset(heap.regions, 0, sizeof heap.regions);
  memset(heap.committedPages, 0, sizeof heap.committedPages);
  heap.pageSize = KMEM_PAGE_SIZE;
  heap.pageMask = KMEM_PAGE_MASK;
  heap.commitOrder = KMEM_COMMIT_ORDER;
  heap.topDown = KPlatIsNtFamily() ? 1 : 0;
  heap.initialised = true;
}

void TearDownHeap() {
  HEAP &heap = g_heap;
  heap.initialised = false;
  for (FREEHEAP &free : heap.freeHeaps) {
    if (!free.entries) continue;
    size_t bytes = size_t(free.capacity) * sizeof(uintptr_t);
    KPlatRelease(free.entries, bytes);
    heap.counters.freeHeapBytes -= bytes;
    heap.counters.committedBytes -= bytes;
    heap.counters.reservedBytes -= bytes;
    free = FREEHEAP{nullptr, 0, 0, free.order};
  }
  for (uint32_t region = 0; region < KMEM_REGION_SLOTS; ++region)
    if (heap.regions[region]) ReleaseRegion(region);
  for (uint8_t *&page : heap.regionLookup) {
    if (page) KPlatRelease(page, KMEM_LOOKUP_SIZE);
    page = nullptr;
  }
}

}  // namespace

// --- the interface ------------------------------------------------------------------------

void KMemInitialize() {
  if (g_started) return;
  KErrDebugPrintf("KMemInitialize()\n");
  KPlatInitializeFastLock(&g_heap.lock);
  {
    HeapLock lock;
    if (!g_heap.initialised) ResetHeap();
  }
  g_started = true;
}

int KMemDestroy() {
  if (g_started) {
    KErrDebugPrintf("KMemDestroy()\n");
    {
      HeapLock lock;
      if (g_heap.initialised) TearDownHeap();
    }
    // Deleting the lock: it holds no object of the system's, so it only goes
    // back to the state it had before KMemInitialize made it.
    g_heap.lock = KPLAT_FAST_LOCK{};
    g_started = false;
  }
  return 1;
}

void *KMemAlloc(size_t size, const char *file, int32_t line, uint32_t flags) {
  uint32_t order = OrderOfRequest(size);
  if (order == KMEM_TOO_LARGE) Fatal(KERR_WIN_NOT_ENOUGH_MEMORY, file, line);
  uintptr_t block = 0;
  if (g_started) {
    HeapLock lock;
    if (g_heap.initialised) block = AllocateLocked(size, order);
  }
  if (!block) Fatal(KERR_WIN_NOT_ENOUGH_MEMORY, file, line);
  void *pointer = reinterpret_cast<void *>(block + KMEM_HEADER_SIZE);
  if (flags & KMEM_ZERO) memset(pointer, 0, size);
  return pointer;
}

int KMemFree(void *pointer, const char *file, int32_t line, uint32_t) {
  if (!pointer || !g_started) return 1;
  HeapLock lock;
  if (g_heap.initialised) ReleaseLocked(ValidBlock(pointer, file, line));
  return 1;
}

size_t KMemGetSize(void *pointer, const char *file, int32_t line) {
  if (!pointer || !g_started) return 0;
  HeapLock lock;
  if (!g_heap.initialised) return 0;
  return RequestedSize(Header(ValidBlock(pointer, file, line)));
}

// Resizes the block where it is; false when it cannot (the block is then as
// it was, or holds its old size at the larger order when pages ran out).
static bool ResizeInPlace(void *pointer, size_t size, const char *file, int32_t line) {
  uint32_t newOrder = OrderOfRequest(size);
  if (newOrder == KMEM_TOO_LARGE) Fatal(KERR_WIN_NOT_ENOUGH_MEMORY, file, line);
  if (!g_started) return false;
  HeapLock lock;
  if (!g_heap.initialised) return false;
  uintptr_t block = ValidBlock(pointer, file, line);
  BLOCKHEADER *header = Header(block);
  uint32_t order = OrderOf(header);
  if (order > KMEM_REGION_ORDER || newOrder > KMEM_REGION_ORDER) return false;
  size_t oldSize = RequestedSize(header);
  if (size < oldSize) {
    ShrinkInPlace(block, oldSize, size, newOrder);
    return true;
  }
  return GrowInPlace(block, oldSize, size, newOrder);
}

void *KMemReAlloc(void *pointer, size_t size, const char *file, int32_t line, uint32_t flags) {
  if (!pointer) return KMemAlloc(size, file, line, flags & KMEM_ZERO);
  if (size == 0) {
    KMemFree(pointer, file, line, 0);
    return nullptr;
  }
  size_t oldSize = KMemGetSize(pointer, file, line);
  if (oldSize == size) return pointer;
  void *result = pointer;
  if (!ResizeInPlace(pointer, size, file, line)) {
    if (flags & KMEM_NO_MOVE) return nullptr;
    result = KMemAlloc(size, file, line, 0);
    memcpy(result, pointer, oldSize < size ? oldSize : size);
    KMemFree(pointer, file, line, 0);
  }
  if ((flags & KMEM_ZERO) && size > oldSize) memset(static_cast<char *>(result) + oldSize, 0, size - oldSize);
  return result;
}

uint64_t KMemGetStatistics(uint64_t *requested, uint64_t *committed, uint64_t *reserved) {
  KMEM_COUNTERS counters;
  KMemGetCounters(&counters);
  if (requested) *requested = counters.requestedBytes;
  if (committed) *committed = counters.committedBytes;
  if (reserved) *reserved = counters.reservedBytes;
  return counters.requestedBytes;
}

// The record's fields are 32 bits wide; a figure beyond that reads as
// 0xFFFFFFFF rather than wrapping to a small number.
static uint32_t Saturate32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

int KMemGetHeapInfo(int flag, intptr_t *cursor, void *record) {
  if (flag) return 0;
  if (!record || !cursor) return 0;
  KMEM_COUNTERS counters;
  KMemGetCounters(&counters);
  auto *bytes = static_cast<unsigned char *>(record);
  memset(bytes, 0, KMEM_HEAP_INFO_SIZE);
  uint32_t committed = Saturate32(counters.committedBytes);
  uint32_t requested = Saturate32(counters.requestedBytes);
  memcpy(bytes + 276, &committed, sizeof committed);
  memcpy(bytes + 292, &requested, sizeof requested);
  *cursor = -1;
  return 1;
}

static int PlatformProbe(uintptr_t begin, size_t bytes, int write) {
  void *address = reinterpret_cast<void *>(begin);
  return write ? KPlatIsBadWritePtr(address, bytes) : KPlatIsBadReadPtr(address, bytes);
}

// Under the lock: the page map answers for the parts of the range inside a
// region (the platform would call every page there accessible), the
// platform's probe for the runs outside every region.
static int IsBadRangeLocked(uintptr_t begin, uintptr_t end, int write) {
  auto chunkEnd = [end](uintptr_t at) {
    uintptr_t next = (at | (KMEM_REGION_SIZE - 1)) + 1;
    return next == 0 || next > end ? end : next;
  };
  for (uintptr_t at = begin; at < end;) {
    int region = RegionOfAddress(at);
    uintptr_t stop = chunkEnd(at);
    if (region >= 0) {
      auto index = static_cast<uint32_t>(region);
      uint32_t first = PageInRegion(index, at), last = PageInRegion(index, stop - 1) + 1;
      if (FindPage(index, first, last, false) != last) return 1;
    } else {
      while (stop < end && RegionOfAddress(stop) < 0) stop = chunkEnd(stop);
      if (PlatformProbe(at, stop - at, write)) return 1;
    }
    at = stop;
  }
  return 0;
}

int KMemIsBadPointer(const void *address, size_t bytes, int write) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (bytes == 0) return 0;
  if (begin + bytes < begin) return 1;
  if (g_started) {
    HeapLock lock;
    if (g_heap.initialised) return IsBadRangeLocked(begin, begin + bytes, write);
  }
  return PlatformProbe(begin, bytes, write);
}

// --- views for the heap's tests ---------------------------------------------------------

void KMemGetCounters(KMEM_COUNTERS *counters) {
  if (!g_started) {
    *counters = g_heap.counters;
    return;
  }
  HeapLock lock;
  *counters = g_heap.counters;
}

uint32_t KMemRegionCount() {
  HeapLock lock;
  uint32_t count = 0;
  for (uintptr_t base : g_heap.regions) count += base != 0;
  return count;
}

uint32_t KMemCommittedRegionPages() {
  HeapLock lock;
  uint32_t pages = 0;
  for (uint32_t region = 0; region < KMEM_REGION_SLOTS; ++region)
    if (g_heap.regions[region])
      for (uint64_t word : g_heap.committedPages[region]) pages += static_cast<uint32_t>(__builtin_popcountll(word));
  return pages;
}

int KMemIsRegionPageCommitted(const void *address) {
  HeapLock lock;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  int region = RegionOfAddress(at);
  if (region < 0) return -1;
  return IsPageCommitted(static_cast<uint32_t>(region), PageInRegion(static_cast<uint32_t>(region), at));
}

uint32_t KMemFreeBlockCount(uint32_t order) {
  HeapLock lock;
  return order < KMEM_ORDER_COUNT ? g_heap.freeHeaps[order].count : 0;
}
