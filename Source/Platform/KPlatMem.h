// KPlatMem.h - address space and pointer probes: VirtualAlloc's reserve,
// commit, decommit and release, and IsBadReadPtr / IsBadWritePtr.
#pragma once

#include <cstddef>
#include <cstdint>

// Reserves `size` bytes of address space, inaccessible and not backed by
// memory. Returns null on failure (last error set).
void *KPlatReserve(size_t size);
// Makes [address, address + size) readable and writable, zero-filled where it
// was not committed before. The range must lie inside one reservation.
int KPlatCommit(void *address, size_t size);
// Gives the pages back and makes them inaccessible again; the range stays
// reserved.
int KPlatDecommit(void *address, size_t size);
// Releases a whole reservation made by KPlatReserve or KPlatAllocate.
int KPlatRelease(void *address, size_t size);
// Reserves and commits in one step (VirtualAlloc with MEM_COMMIT|MEM_RESERVE).
// `topDown` asks for a high address where the platform can honour it.
void *KPlatAllocate(size_t size, int topDown);

// Probes that never fault: non-zero when some byte of the range cannot be
// read (or written). Right for unmapped, PROT_NONE and read-only memory.
// A zero-length range is never bad.
int KPlatIsBadReadPtr(const void *address, size_t size);
int KPlatIsBadWritePtr(void *address, size_t size);
