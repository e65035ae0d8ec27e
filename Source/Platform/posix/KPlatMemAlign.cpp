// KPlatMemAlign.cpp - aligned reservations: map twice the size, then unmap
// the head and tail that fall outside the aligned window.
#include "KPlatMemAlign.h"

#include "KPlatBase.h"

#include <cstdint>
#include <sys/mman.h>

void *KPlatReserveAligned(size_t size, size_t alignment) {
  size_t span = size + alignment;
  void *mapped = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = (begin + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  if (aligned > begin) munmap(mapped, aligned - begin);
  uintptr_t end = aligned + size;
  if (begin + span > end) munmap(reinterpret_cast<void *>(end), begin + span - end);
  return reinterpret_cast<void *>(aligned);
}
