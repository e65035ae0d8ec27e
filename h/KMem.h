// KMem.h - the library's heap: a buddy allocator over 16 MB regions with a
// source tag on every call and validation of every pointer handed back.
#pragma once

#include <cstddef>
#include <cstdint>

#define KMEM_ZERO    0x08u  // zero the new bytes
#define KMEM_NO_MOVE 0x10u  // KMemReAlloc: fail rather than move the block

void KMemInitialize();
int KMemDestroy();

// Never returns null: exhaustion (including any request above 2^31 - 8
// bytes) and bad pointers end the process through the error display with
// exit code 1. The memory starts 8 bytes past a 2^k boundary, so it is
// 8-aligned; the global operators add the padding for 16.
void *KMemAlloc(size_t size, const char *file, int32_t line, uint32_t flags);
void *KMemReAlloc(void *pointer, size_t size, const char *file, int32_t line, uint32_t flags);
int KMemFree(void *pointer, const char *file, int32_t line, uint32_t flags);
// The size the caller asked for; 0 for a null pointer.
size_t KMemGetSize(void *pointer, const char *file, int32_t line);

// Stores the requested bytes of live blocks, the bytes committed and the bytes
// reserved (each only when its pointer is not null); returns the first.
uint64_t KMemGetStatistics(uint64_t *requested, uint64_t *committed, uint64_t *reserved);

// Heap-information record: zeroed, with the committed bytes at offset 276
// and the requested bytes of live blocks at offset 292 (32-bit fields; a
// figure above 0xFFFFFFFF reads as 0xFFFFFFFF). A non-zero flag returns 0;
// otherwise the cursor becomes -1 and the result is 1.
#define KMEM_HEAP_INFO_SIZE 296
int KMemGetHeapInfo(int flag, intptr_t *cursor, void *record);

// Non-zero when some byte of the range cannot be written (`write` non-zero)
// or read: IsBadWritePtr / IsBadReadPtr. Inside the heap's regions only
// committed pages count as good, as the heap's own page map records them.
int KMemIsBadPointer(const void *address, size_t bytes, int write);

// Tagged allocation for the calling file and line.
#define KMEM_ALLOC(size, flags) KMemAlloc((size), __FILE__, __LINE__, (flags))
#define KMEM_REALLOC(p, size, flags) KMemReAlloc((p), (size), __FILE__, __LINE__, (flags))
#define KMEM_FREE(p) KMemFree((p), __FILE__, __LINE__, 0)
