// KMem3.cpp - TEMPORARY: a minimal heap so that other modules can build and
// run while the buddy heap is written. Replaced by the real memory manager.
#include "KMem.h"

#include "KErr.h"
#include "KPlatBase.h"
#include "KPlatMem.h"

#include <cstdlib>
#include <cstring>

namespace {
struct alignas(16) Header {
  size_t size;
  size_t magic;
};
constexpr size_t kMagic = 0x4B4D656D33u;
}  // namespace

void KMemInitialize() {}
int KMemDestroy() { return 1; }

static Header *HeaderOf(void *pointer, const char *file, int32_t line) {
  Header *header = static_cast<Header *>(pointer) - 1;
  if (KPlatIsBadReadPtr(header, sizeof *header) || header->magic != kMagic) {
    KErrDisplay(KERR_MEMORY_INVALID_BLOCK, file, line,
                "KMem3: Pointer does not refer to a valid allocated block of memory", 0, 1);
    KPlatExitProcess(1);
  }
  return header;
}

void *KMemAlloc(size_t size, const char *file, int32_t line, uint32_t flags) {
  Header *header = static_cast<Header *>(malloc(sizeof(Header) + size));
  if (!header) {
    KErrDisplay(8, file, line, nullptr, 0, 1);
    KPlatExitProcess(1);
  }
  header->size = size;
  header->magic = kMagic;
  if (flags & KMEM_ZERO) memset(header + 1, 0, size);
  return header + 1;
}

int KMemFree(void *pointer, const char *file, int32_t line, uint32_t) {
  if (!pointer) return 1;
  Header *header = HeaderOf(pointer, file, line);
  header->magic = 0;
  free(header);
  return 1;
}

void *KMemReAlloc(void *pointer, size_t size, const char *file, int32_t line, uint32_t flags) {
  if (!pointer) return KMemAlloc(size, file, line, flags);
  if (size == 0) {
    KMemFree(pointer, file, line, 0);
    return nullptr;
  }
  Header *header = HeaderOf(pointer, file, line);
  size_t old = header->size;
  if (old == size) return pointer;
  if (flags & KMEM_NO_MOVE) return nullptr;
  char *fresh = static_cast<char *>(KMemAlloc(size, file, line, 0));
  memcpy(fresh, pointer, old < size ? old : size);
  if ((flags & KMEM_ZERO) && size > old) memset(fresh + old, 0, size - old);
  KMemFree(pointer, file, line, 0);
  return fresh;
}

size_t KMemGetSize(void *pointer, const char *file, int32_t line) {
  return pointer ? HeaderOf(pointer, file, line)->size : 0;
}

uint64_t KMemGetStatistics(uint64_t *requested, uint64_t *committed, uint64_t *reserved) {
  if (requested) *requested = 0;
  if (committed) *committed = 0;
  if (reserved) *reserved = 0;
  return 0;
}

int KMemGetHeapInfo(int flag, intptr_t *cursor, void *record) {
  if (flag) return 0;
  if (record) memset(record, 0, KMEM_HEAP_INFO_SIZE);
  if (cursor) *cursor = -1;
  return 1;
}

int KMemIsBadPointer(const void *address, size_t bytes, int write) {
  return write ? KPlatIsBadWritePtr(const_cast<void *>(address), bytes) : KPlatIsBadReadPtr(address, bytes);
}
