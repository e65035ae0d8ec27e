// KPlatFastLock.cpp - the slow paths of the fast lock on Linux: a short spin,
// then a futex wait on the lock word (state 2 tells the leaving owner that
// someone sleeps and must be woken).
//
// The spin is bounded in time, not in pauses, at a few microseconds: a
// futex sleep and wake costs about that much, so spinning longer only burns
// processor time that the owner or other threads could use (a PAUSE takes
// from about 10 to about 140 cycles depending on the processor, so a count
// of pauses is no measure of time).
#include "KPlatFastLock.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local char g_threadToken;

constexpr long KPLAT_FAST_LOCK_SPIN_NS = 4000;
constexpr int KPLAT_FAST_LOCK_MAX_PAUSE = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long NowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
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
  const long start = NowNanoseconds();
  while (NowNanoseconds() - start < KPLAT_FAST_LOCK_SPIN_NS) {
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
