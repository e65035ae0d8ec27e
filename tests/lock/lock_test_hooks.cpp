// lock_test_hooks.cpp - the lock suite's hooks into the lock module's pools.
#include "lock_test_hooks.h"

#include "KLockInternal.h"

using namespace klock;

// Swaps single values in the lock module's globals atomically, and replaces both pools under the
// pool lock.
uint32_t KLockSetWaitTime(uint32_t milliseconds) {
  return __atomic_exchange_n(&g_waitMilliseconds, milliseconds ? milliseconds : KLOCK_WAIT_MS, __ATOMIC_RELAXED);
}

uint32_t KLockExchangeRingSlot(uint32_t pool, uint32_t slot, uint32_t value) {
  // Out-of-range arguments wrap: pool 3 means pool 1.
  return __atomic_exchange_n(&g_pools[pool & 1].ring[slot % KLOCK_RING_SLOTS], value, __ATOMIC_SEQ_CST);
}

void KLockRebuildPools() {
  g_poolLock.Enter();
  // Without references there is nothing to rebuild.
  if (g_poolReferences > 0) {
    ReleasePools();
    CreatePools();
  }
  g_poolLock.Leave();
}
