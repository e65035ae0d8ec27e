// KPlatCritSect.cpp - critical sections on Windows: the system's own
// CRITICAL_SECTION, placed in the layer's opaque record.
#include "KPlatCritSect.h"

#include <windows.h>

#include <new>

// Builds the system's lock inside the caller's own record, so initialise must come first, delete
// last, and the record must not move in between.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(KPLAT_CRITICAL_SECTION::opaque), "critical section storage too small");

// The object was created over the opaque storage by placement new, so launder is needed to reach
// it from there.
static CRITICAL_SECTION *Section(KPLAT_CRITICAL_SECTION *cs) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION *>(cs->opaque));
}

void KPlatInitializeCriticalSection(KPLAT_CRITICAL_SECTION *cs) {
  InitializeCriticalSection(new (cs->opaque) CRITICAL_SECTION);
}

void KPlatDeleteCriticalSection(KPLAT_CRITICAL_SECTION *cs) { DeleteCriticalSection(Section(cs)); }
void KPlatEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { EnterCriticalSection(Section(cs)); }
// 0 means another thread holds the section; the owner itself gets 1 again and owes one more leave.
int KPlatTryEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { return TryEnterCriticalSection(Section(cs)) ? 1 : 0; }
void KPlatLeaveCriticalSection(KPLAT_CRITICAL_SECTION *cs) { LeaveCriticalSection(Section(cs)); }
