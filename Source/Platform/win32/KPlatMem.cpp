// KPlatMem.cpp - Windows backend of the address space calls (VirtualAlloc,
// VirtualFree) and of the pointer probes.
//
// The probes ask VirtualQuery rather than calling IsBadReadPtr and
// IsBadWritePtr: those touch the memory under an exception handler, so a
// probe inside a guarded block or the crash handler would raise a fault of
// its own, and a probe of a guard page would use the guard up. The answer is
// the same: every page of the range committed and accessible.
#include "KPlatMem.h"

#include "KPlatBase.h"

#include <windows.h>

void *KPlatReserve(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS); }

int KPlatCommit(void *address, size_t size) {
  return VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

int KPlatDecommit(void *address, size_t size) { return VirtualFree(address, size, MEM_DECOMMIT) ? 1 : 0; }

// A reservation is released whole; the size is what the caller reserved.
int KPlatRelease(void *address, size_t) { return VirtualFree(address, 0, MEM_RELEASE) ? 1 : 0; }

void *KPlatAllocate(size_t size, int topDown) {
  DWORD type = MEM_COMMIT | MEM_RESERVE | (topDown ? MEM_TOP_DOWN : 0);
  return VirtualAlloc(nullptr, size, type, PAGE_READWRITE);
}

namespace {

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Whether every byte of [address, address + size) lies in committed pages
// whose protection includes one of `wanted` (and no guard).
int RangeHasAccess(const void *address, size_t size, DWORD wanted) {
  if (size == 0) return 1;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t end = at + size;
  if (end < at) return 0;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(at), &info, sizeof info) == 0) return 0;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !(info.Protect & wanted))
      return 0;
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd <= at) return 0;
    at = regionEnd;
  }
  return 1;
}

}  // namespace

int KPlatIsBadReadPtr(const void *address, size_t size) { return !RangeHasAccess(address, size, kReadable); }

int KPlatIsBadWritePtr(void *address, size_t size) { return !RangeHasAccess(address, size, kWritable); }
