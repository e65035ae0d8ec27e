// KPlatFastLock.cpp - the slow paths of the fast lock on Linux: a spin, then
// a futex wait on the lock word (state 2 tells the leaving owner that
// someone sleeps and must be woken).
//
// The spin is long (48 looks with a pause doubling up to 256 PAUSEs, about
// 10,500 PAUSEs in all) on purpose. Bounded at 4 microseconds instead, a
// contended section (16 threads, short holds; bench_lock) ran at half the
// throughput and twice the processor time per operation: a waiter that
// sleeps costs the owner a futex wake and itself a wake-up, both far more
// than the hold. See docs/PERFORMANCE.md.
#include "KPlatFastLock.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local char g_threadToken;

constexpr int KPLAT_FAST_LOCK_SPINS = 48;
constexpr int KPLAT_FAST_LOCK_MAX_PAUSE = 256;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void Take(KPLAT_FAST_LOCK *lock, uintptr_t self) {
  __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
  lock->depth = 1;
}

}  // namespace

uintptr_t KPlatFastLockSelf() { return reinterpret_cast<uintptr_t>(&g_threadToken); }

void KPlatFastLockContended(KPLAT_FAST_LOCK *lock, uintptr_t self) {
  // Backing off between looks keeps the waiters from stealing the lock's
  // line from the owner, who needs it back to leave.
  int pause = 1;
  for (int spin = 0; spin < KPLAT_FAST_LOCK_SPINS; ++spin) {
    for (int i = 0; i < pause; ++i) CpuRelax();
    if (pause < KPLAT_FAST_LOCK_MAX_PAUSE) pause *= 2;
    if (__atomic_load_n(&lock->state, __ATOMIC_RELAXED) != 0) continue;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&lock->state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      Take(lock, self);
      return;
    }
  }
  // Marking the word 2 before sleeping makes the owner's leave wake us; a
  // wake-up that finds the lock taken again sleeps once more.
  while (__atomic_exchange_n(&lock->state, 2, __ATOMIC_ACQUIRE) != 0)
    syscall(SYS_futex, &lock->state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  Take(lock, self);
}

void KPlatFastLockWake(KPLAT_FAST_LOCK *lock) {
  syscall(SYS_futex, &lock->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
