// KPlatCritSect.h - the platform's critical section: a recursive mutex the
// calling thread may enter again, with a non-blocking try-enter.
#pragma once

#include <cstdint>

struct KPLAT_CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};

void KPlatInitializeCriticalSection(KPLAT_CRITICAL_SECTION *cs);
void KPlatDeleteCriticalSection(KPLAT_CRITICAL_SECTION *cs);
void KPlatEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs);
int KPlatTryEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs);
void KPlatLeaveCriticalSection(KPLAT_CRITICAL_SECTION *cs);
