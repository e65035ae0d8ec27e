// lock_test_hooks.h - settings and state of the lock module that only its
// tests change. Built into the lock suite alone, never into the library.
#pragma once

#include <cstdint>

// How long a lock wait sleeps before it counts a time-out and dumps the
// debug locks (60000 ms; 0 restores that). Returns the previous time.
uint32_t KLockSetWaitTime(uint32_t milliseconds);

// The rings of free event tokens (pool 0 for writers, 1 for readers) as the
// tests see them: exchanges one slot's value and returns the old one.
uint32_t KLockExchangeRingSlot(uint32_t pool, uint32_t slot, uint32_t value);
// Makes both pools afresh while reader/writer locks exist. Only while no
// lock holds a token, that is while nobody waits and no reader is in.
void KLockRebuildPools();
