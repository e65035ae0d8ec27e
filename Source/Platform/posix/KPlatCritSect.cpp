// KPlatCritSect.cpp - critical sections on Linux: the fast recursive lock,
// one atomic instruction to enter or leave while nobody else wants it.
#include "KPlatCritSect.h"

#include "KPlatFastLock.h"

#include <new>

static_assert(sizeof(KPLAT_FAST_LOCK) <= sizeof(KPLAT_CRITICAL_SECTION::opaque), "critical section storage too small");

static KPLAT_FAST_LOCK *Lock(KPLAT_CRITICAL_SECTION *cs) {
  return std::launder(reinterpret_cast<KPLAT_FAST_LOCK *>(cs->opaque));
}

void KPlatInitializeCriticalSection(KPLAT_CRITICAL_SECTION *cs) {
  KPlatInitializeFastLock(new (cs->opaque) KPLAT_FAST_LOCK{});
}

// The lock holds no resource of the system's.
void KPlatDeleteCriticalSection(KPLAT_CRITICAL_SECTION *) {}
void KPlatEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { KPlatEnterFastLock(Lock(cs)); }
int KPlatTryEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { return KPlatTryEnterFastLock(Lock(cs)); }
void KPlatLeaveCriticalSection(KPLAT_CRITICAL_SECTION *cs) { KPlatLeaveFastLock(Lock(cs)); }
