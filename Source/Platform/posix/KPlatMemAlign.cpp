// KPlatMemAlign.cpp - aligned reservations: first the exact size at the hint
// (or where the kernel likes), kept when it happens to be aligned; otherwise
// map the size plus the alignment and unmap the head and tail that fall
// outside the aligned window.
#include "KPlatMemAlign.h"

#include "KPlatBase.h"

#include <cstdint>
#include <sys/mman.h>

namespace {

constexpr int KPLAT_RESERVE_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

inline bool IsAligned(const void *address, size_t alignment) {
  return (reinterpret_cast<uintptr_t>(address) & (alignment - 1)) == 0;
}

void *ReserveAligned(size_t size, size_t alignment, void *hint, int protection) {
  void *exact = mmap(hint, size, protection, KPLAT_RESERVE_FLAGS, -1, 0);
  if (exact != MAP_FAILED) {
    if (IsAligned(exact, alignment)) return exact;
    munmap(exact, size);
  }
  size_t span = size + alignment;
  void *mapped = mmap(nullptr, span, protection, KPLAT_RESERVE_FLAGS, -1, 0);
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

}  // namespace

void *KPlatReserveAligned(size_t size, size_t alignment, void *hint) {
  return ReserveAligned(size, alignment, hint, PROT_NONE);
}

void *KPlatReserveTracked(size_t size, size_t alignment, void *hint) {
  void *space = ReserveAligned(size, alignment, hint, PROT_READ | PROT_WRITE);
  // An aligned read-write range is what transparent huge pages look for: one
  // touch would then back 2 MB, where the owner asked for 4 KiB.
  if (space) madvise(space, size, MADV_NOHUGEPAGE);
  return space;
}
