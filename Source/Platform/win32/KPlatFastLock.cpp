// KPlatFastLock.cpp - the slow paths of the fast lock on Windows: a short
// spin, then a wait on the lock word with WaitOnAddress (state 2 tells the
// leaving owner that someone sleeps and must be woken).
//
// WaitOnAddress arrived with Windows 8, so it is bound at run time; where it
// is missing the waiter sleeps in short steps instead, which costs a late
// wake-up, never a lost one.
#include "KPlatFastLock.h"

#include <windows.h>

namespace {

thread_local char g_threadToken;

constexpr int KPLAT_FAST_LOCK_SPINS = 48;
constexpr int KPLAT_FAST_LOCK_MAX_PAUSE = 256;

typedef BOOL(WINAPI *WaitOnAddressProc)(volatile VOID *address, PVOID compare, SIZE_T size, DWORD milliseconds);
typedef VOID(WINAPI *WakeByAddressProc)(PVOID address);

struct AddressWait {
  WaitOnAddressProc wait;
  WakeByAddressProc wake;
};

AddressWait BindAddressWait() {
  AddressWait bound{nullptr, nullptr};
  HMODULE module = GetModuleHandleA("api-ms-win-core-synch-l1-2-0.dll");
  if (!module) module = LoadLibraryA("api-ms-win-core-synch-l1-2-0.dll");
  if (!module) module = GetModuleHandleA("kernelbase.dll");
  if (module) {
    bound.wait = reinterpret_cast<WaitOnAddressProc>(reinterpret_cast<void *>(GetProcAddress(module, "WaitOnAddress")));
    bound.wake =
        reinterpret_cast<WakeByAddressProc>(reinterpret_cast<void *>(GetProcAddress(module, "WakeByAddressSingle")));
  }
  if (!bound.wait || !bound.wake) bound = AddressWait{nullptr, nullptr};
  return bound;
}

const AddressWait &Bound() {
  static const AddressWait bound = BindAddressWait();
  return bound;
}

inline void CpuRelax() { YieldProcessor(); }

void Take(KPLAT_FAST_LOCK *lock, uintptr_t self) {
  __atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
  lock->depth = 1;
}

}  // namespace

uintptr_t KPlatFastLockSelf() { return reinterpret_cast<uintptr_t>(&g_threadToken); }

void KPlatFastLockContended(KPLAT_FAST_LOCK *lock, uintptr_t self) {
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
  const AddressWait &bound = Bound();
  while (__atomic_exchange_n(&lock->state, 2, __ATOMIC_ACQUIRE) != 0) {
    if (bound.wait) {
      uint32_t sleeping = 2;
      bound.wait(&lock->state, &sleeping, sizeof sleeping, INFINITE);
    } else {
      Sleep(1);
    }
  }
  Take(lock, self);
}

void KPlatFastLockWake(KPLAT_FAST_LOCK *lock) {
  const AddressWait &bound = Bound();
  if (bound.wake) bound.wake(&lock->state);
}
