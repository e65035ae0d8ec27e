// KPlatFastLock.h - the recursive lock behind the platform's critical
// sections: an uncontended enter or leave is one atomic instruction, a
// contended one spins briefly and then sleeps in the kernel until the owner
// wakes it. The inline forms are for the hottest paths (the heap).
#pragma once

#include <cstdint>

struct KPLAT_FAST_LOCK {
  uint32_t state;   // 0 free, 1 held, 2 held with sleepers
  uint32_t depth;   // times the owner has entered
  uintptr_t owner;  // the owning thread's token, 0 when free
};

// A token unique to the calling thread while it lives (never 0).
uintptr_t KPlatFastLockSelf();
// The waiting half of KPlatEnterFastLock and the waking half of
// KPlatLeaveFastLock; not called directly.
void KPlatFastLockContended(KPLAT_FAST_LOCK *lock, uintptr_t self);
void KPlatFastLockWake(KPLAT_FAST_LOCK *lock);

inline void KPlatInitializeFastLock(KPLAT_FAST_LOCK *lock) {
  __atomic_store_n(&lock->owner, 0, __ATOMIC_RELAXED);
  lock->depth = 0;
  __atomic_store_n(&lock->state, 0, __ATOMIC_RELEASE);
}

inline void KPlatEnterFastLock(KPLAT_FAST_LOCK *lock) {
  uintptr_t self = KPlatFastLockSelf();
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&lock->state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
    lock->depth = 1;
    return;
  }
  // Only the owner itself can see its own token here.
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self) {
    ++lock->depth;
    return;
  }
  KPlatFastLockContended(lock, self);
}

// Enters without waiting: 1 when the lock was free or is the caller's own.
inline int KPlatTryEnterFastLock(KPLAT_FAST_LOCK *lock) {
  uintptr_t self = KPlatFastLockSelf();
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&lock->state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
    lock->depth = 1;
    return 1;
  }
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self) {
    ++lock->depth;
    return 1;
  }
  return 0;
}

inline void KPlatLeaveFastLock(KPLAT_FAST_LOCK *lock) {
  if (--lock->depth) return;
  __atomic_store_n(&lock->owner, 0, __ATOMIC_RELAXED);
  if (__atomic_exchange_n(&lock->state, 0, __ATOMIC_RELEASE) == 2) KPlatFastLockWake(lock);
}
