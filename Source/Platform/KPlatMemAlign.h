// KPlatMemAlign.h - reservations whose base is a multiple of a power of two,
// so that the owner can find the reservation of an address from its high bits,
// and the owner-tracked pages of such a reservation.
#pragma once

#include <cstddef>

// Reserves `size` bytes of inaccessible address space starting at a multiple
// of `alignment` (a power of two, at least the page size). `hint`, when not
// null, is an aligned address the caller expects to be free (one it has just
// released, say); a free hint saves the over-sized reservation and its
// trimming. Released with KPlatRelease(address, size). Returns null on
// failure (last error set).
void *KPlatReserveAligned(size_t size, size_t alignment, void *hint = nullptr);

// --- tracked reservations ---------------------------------------------------------
// For an owner that records for itself which pages it has committed and never
// touches the others (the heap with its page map). Where the platform can,
// commits and decommits then leave the mapping alone: on Linux the range is
// read-write from the start, a commit costs nothing (a page arrives,
// zero-filled, at its first touch) and a decommit gives the physical pages back
// at once (MADV_DONTNEED), so the reservation stays one mapping whatever is
// committed. The price: an uncommitted page there reads as zeros instead of
// faulting, so only the owner's record can say what is committed. On Windows
// the three are VirtualAlloc(MEM_RESERVE), VirtualAlloc(MEM_COMMIT) and
// VirtualFree(MEM_DECOMMIT).

// As KPlatReserveAligned, for tracked pages. Returns null on failure.
void *KPlatReserveTracked(size_t size, size_t alignment, void *hint = nullptr);
// Makes [address, address + size) of a tracked reservation usable; its pages
// read as zeros until written. Returns 0 when the platform refuses (last error
// set); never fails on Linux.
int KPlatCommitTracked(void *address, size_t size);
// Gives the physical pages of [address, address + size) back at once; they
// read as zeros when next committed. Returns 0 on failure (last error set).
int KPlatDecommitTracked(void *address, size_t size);
