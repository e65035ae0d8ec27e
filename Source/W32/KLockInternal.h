// KLockInternal.h - settings of the lock module that only its tests change.
#pragma once

#include <cstdint>

// How long a lock wait sleeps before it counts a time-out and dumps the
// debug locks (60000 ms; 0 restores that). Returns the previous time.
uint32_t KLockSetWaitTime(uint32_t milliseconds);
