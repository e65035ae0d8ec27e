// KPlatCritSect.cpp - critical sections as recursive pthread mutexes.
#include "KPlatCritSect.h"

#include <pthread.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(KPLAT_CRITICAL_SECTION::opaque), "critical section storage too small");

static pthread_mutex_t *Mutex(KPLAT_CRITICAL_SECTION *cs) { return reinterpret_cast<pthread_mutex_t *>(cs->opaque); }

void KPlatInitializeCriticalSection(KPLAT_CRITICAL_SECTION *cs) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Mutex(cs), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void KPlatDeleteCriticalSection(KPLAT_CRITICAL_SECTION *cs) { pthread_mutex_destroy(Mutex(cs)); }
void KPlatEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { pthread_mutex_lock(Mutex(cs)); }
int KPlatTryEnterCriticalSection(KPLAT_CRITICAL_SECTION *cs) { return pthread_mutex_trylock(Mutex(cs)) == 0; }
void KPlatLeaveCriticalSection(KPLAT_CRITICAL_SECTION *cs) { pthread_mutex_unlock(Mutex(cs)); }
