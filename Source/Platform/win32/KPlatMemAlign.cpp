// KPlatMemAlign.cpp - aligned reservations on Windows. A reservation cannot
// be trimmed there, so an over-sized one only finds an aligned window: it is
// released and the window reserved exactly, again when another thread took
// the space in between.
#include "KPlatMemAlign.h"

#include "KPlatBase.h"

#include <windows.h>

#include <cstdint>

namespace {

inline bool IsAligned(const void *address, size_t alignment) {
  return (reinterpret_cast<uintptr_t>(address) & (alignment - 1)) == 0;
}

constexpr int kAttempts = 16;

}  // namespace

void *KPlatReserveAligned(size_t size, size_t alignment, void *hint) {
  if (hint && IsAligned(hint, alignment)) {
    if (void *exact = VirtualAlloc(hint, size, MEM_RESERVE, PAGE_NOACCESS)) return exact;
  }
  // The allocation granularity (64 KiB) is the alignment Windows gives anyway.
  if (void *plain = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) {
    if (IsAligned(plain, alignment)) return plain;
    VirtualFree(plain, 0, MEM_RELEASE);
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    void *span = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (!span) return nullptr;
    uintptr_t begin = reinterpret_cast<uintptr_t>(span);
    uintptr_t aligned = (begin + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
    VirtualFree(span, 0, MEM_RELEASE);
    if (void *exact = VirtualAlloc(reinterpret_cast<void *>(aligned), size, MEM_RESERVE, PAGE_NOACCESS))
      return exact;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// Windows commits on request, so a tracked reservation is a plain one.
void *KPlatReserveTracked(size_t size, size_t alignment, void *hint) {
  return KPlatReserveAligned(size, alignment, hint);
}
