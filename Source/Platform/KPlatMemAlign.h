// KPlatMemAlign.h - reservations whose base is a multiple of a power of two,
// so that the owner can find the reservation of an address from its high bits.
#pragma once

#include <cstddef>

// Reserves `size` bytes of inaccessible address space starting at a multiple
// of `alignment` (a power of two, at least the page size). `hint`, when not
// null, is an aligned address the caller expects to be free (one it has just
// released, say); a free hint saves the over-sized reservation and its
// trimming. Released with KPlatRelease(address, size). Returns null on
// failure (last error set).
void *KPlatReserveAligned(size_t size, size_t alignment, void *hint = nullptr);
