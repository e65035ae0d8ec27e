// KLockInternal.h - the state of the lock module's event pools, shared with
// the lock suite's own hooks (tests/lock/lock_test_hooks.cpp), which live in
// the tests only: the library ships no function that rewrites the pools.
#pragma once

#include "KLock.h"
#include "KPlatSync.h"

#include <cstdint>

namespace klock {

constexpr uint32_t KLOCK_TOKEN_SHIFT = 21;
constexpr uint32_t KLOCK_COUNT_MASK = (1u << KLOCK_TOKEN_SHIFT) - 1;
constexpr uint32_t KLOCK_POOL_EVENTS = 1024;
constexpr uint32_t KLOCK_RING_SLOTS = 2048;
constexpr uint32_t KLOCK_WAIT_MS = 60000;

struct TokenPool {
  KPLAT_HANDLE events[KLOCK_POOL_EVENTS];
  KPLAT_EVENT_REFERENCE references[KLOCK_POOL_EVENTS];  // the same events, for setting and resetting
  uint32_t ring[KLOCK_RING_SLOTS];   // free tokens; 0 is an empty slot
  uint32_t takeIndex;
  uint32_t putIndex;
  int32_t freeCount;
};

// How long a lock wait sleeps before it counts a time-out and dumps the
// debug locks.
extern uint32_t g_waitMilliseconds;
extern TokenPool g_pools[2];       // 0: writers (auto-reset), 1: readers (manual-reset)
extern KStaticLock g_poolLock;     // guards making and releasing the pools
extern int32_t g_poolReferences;   // reader/writer locks in existence

// Under g_poolLock: make and release both pools' events and rings.
void CreatePools();
void ReleasePools();

}  // namespace klock
