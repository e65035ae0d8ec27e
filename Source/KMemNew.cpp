// KMemNew.cpp - the program's global allocation and release operators, all
// routed through the library's heap with the tags "new" and "delete".
//
// A heap block's memory starts 8 bytes behind a header that sits on a 2^k
// boundary (k >= 4 for any request of 8 bytes or more), so KMemAlloc's
// pointers are 8 mod 16. C++ promises __STDCPP_DEFAULT_NEW_ALIGNMENT__ (16 on
// x86-64), so each operator asks for 8 bytes more and hands out the address 8
// bytes in; release steps back by the same 8 bytes before KMemFree checks the
// block. The aligned forms ask for room to move up to the alignment and keep
// the distance to the heap's pointer in the 8 bytes in front of what they hand
// out.
#include "KMem.h"

#include <atomic>
#include <cstdint>
#include <new>

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ <= 16, "the operators give 16-byte alignment");

namespace {

constexpr size_t KMEM_NEW_OFFSET = 8;
constexpr size_t KMEM_NEW_ALIGNMENT = 16;
const char *const KMEM_NEW_TAG = "new";
const char *const KMEM_DELETE_TAG = "delete";
constexpr int32_t KMEM_NEW_LINE = -1;

// A size that no block holds, for a request whose padding would overflow:
// KMemAlloc reports it as out of memory.
constexpr size_t KMEM_NEW_TOO_LARGE = ~size_t(0);

inline size_t PaddedSize(size_t size, size_t padding) {
  return size > KMEM_NEW_TOO_LARGE - padding ? KMEM_NEW_TOO_LARGE : size + padding;
}

// The heap starts with the first allocation that needs it: shared
// libraries' initialisers, and programs that never run the library's static
// entry point (the report submitter starts the heap from its own entry),
// may call the operators before anybody else has. Only the first call of
// KMemInitialize does anything.
std::atomic<bool> g_heapStarted;

inline void *HeapAlloc(size_t size) {
  if (!g_heapStarted.load(std::memory_order_relaxed)) {
    KMemInitialize();
    g_heapStarted.store(true, std::memory_order_relaxed);
  }
  return KMemAlloc(size, KMEM_NEW_TAG, KMEM_NEW_LINE, 0);
}

void *AllocateDefault(size_t size) {
  return static_cast<char *>(HeapAlloc(PaddedSize(size, KMEM_NEW_OFFSET))) + KMEM_NEW_OFFSET;
}

void ReleaseDefault(void *pointer) {
  if (!pointer) return;
  KMemFree(static_cast<char *>(pointer) - KMEM_NEW_OFFSET, KMEM_DELETE_TAG, KMEM_NEW_LINE, 0);
}

void *AllocateAligned(size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  if (align <= KMEM_NEW_ALIGNMENT) return AllocateDefault(size);
  auto heap = reinterpret_cast<uintptr_t>(HeapAlloc(PaddedSize(size, align + KMEM_NEW_OFFSET)));
  uintptr_t user = (heap + KMEM_NEW_OFFSET + align - 1) & ~(uintptr_t(align) - 1);
  reinterpret_cast<uintptr_t *>(user)[-1] = user - heap;
  return reinterpret_cast<void *>(user);
}

void ReleaseAligned(void *pointer, std::align_val_t alignment) {
  if (static_cast<size_t>(alignment) <= KMEM_NEW_ALIGNMENT) return ReleaseDefault(pointer);
  if (!pointer) return;
  auto user = reinterpret_cast<uintptr_t>(pointer);
  KMemFree(reinterpret_cast<void *>(user - reinterpret_cast<uintptr_t *>(user)[-1]), KMEM_DELETE_TAG,
           KMEM_NEW_LINE, 0);
}

}  // namespace

void *operator new(size_t size) { return AllocateDefault(size); }
void *operator new[](size_t size) { return AllocateDefault(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return AllocateDefault(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return AllocateDefault(size); }
void *operator new(size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void *operator new[](size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return AllocateAligned(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return AllocateAligned(size, alignment);
}

void operator delete(void *pointer) noexcept { ReleaseDefault(pointer); }
void operator delete[](void *pointer) noexcept { ReleaseDefault(pointer); }
void operator delete(void *pointer, size_t) noexcept { ReleaseDefault(pointer); }
void operator delete[](void *pointer, size_t) noexcept { ReleaseDefault(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { ReleaseDefault(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { ReleaseDefault(pointer); }
void operator delete(void *pointer, std::align_val_t alignment) noexcept { ReleaseAligned(pointer, alignment); }
void operator delete[](void *pointer, std::align_val_t alignment) noexcept { ReleaseAligned(pointer, alignment); }
void operator delete(void *pointer, size_t, std::align_val_t alignment) noexcept {
  ReleaseAligned(pointer, alignment);
}
void operator delete[](void *pointer, size_t, std::align_val_t alignment) noexcept {
  ReleaseAligned(pointer, alignment);
}
void operator delete(void *pointer, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  ReleaseAligned(pointer, alignment);
}
void operator delete[](void *pointer, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  ReleaseAligned(pointer, alignment);
}
