// KPlatSync.cpp - Windows backend of the waitable objects: the kernel's own
// events, semaphores and mutexes, handed through as they are.
//
// The kernel already has the semantics the layer promises (auto and manual
// reset, abandoned mutexes, named mutexes across processes, wait-all), so
// each call is the Win32 call of the same name. The thread's last error is
// the kernel's own.
#include "KPlatSync.h"

#include "KPlatBase.h"

#include <windows.h>

#include <cstring>

KPLAT_HANDLE KPlatCreateEvent(int manualReset, int initialState) {
  return CreateEventA(nullptr, manualReset != 0, initialState != 0, nullptr);
}

int KPlatSetEvent(KPLAT_HANDLE event) { return SetEvent(event) ? 1 : 0; }
int KPlatResetEvent(KPLAT_HANDLE event) { return ResetEvent(event) ? 1 : 0; }

// A reference is a handle of its own on the event: it keeps the event alive
// whatever happens to the caller's handles. Setting one is a kernel call
// like any other; Windows has no cheaper way to know the event's state.
KPLAT_EVENT_REFERENCE KPlatReferenceEvent(KPLAT_HANDLE event) {
  return reinterpret_cast<KPLAT_EVENT_REFERENCE>(KPlatDuplicateHandle(event));
}

void KPlatReleaseEventReference(KPLAT_EVENT_REFERENCE reference) {
  if (reference) CloseHandle(reinterpret_cast<HANDLE>(reference));
}

int KPlatSetEventReference(KPLAT_EVENT_REFERENCE reference) {
  return reference && SetEvent(reinterpret_cast<HANDLE>(reference)) ? 1 : 0;
}

int KPlatResetEventReference(KPLAT_EVENT_REFERENCE reference) {
  return reference && ResetEvent(reinterpret_cast<HANDLE>(reference)) ? 1 : 0;
}

KPLAT_HANDLE KPlatCreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr);
}

int KPlatReleaseSemaphore(KPLAT_HANDLE semaphore, int32_t count, int32_t *previous) {
  LONG before = 0;
  if (!ReleaseSemaphore(semaphore, count, &before)) return 0;
  if (previous) *previous = static_cast<int32_t>(before);
  return 1;
}

// The kernel leaves the last error alone when it makes a new object; the
// layer promises 0 then, and 183 when the name was already there.
KPLAT_HANDLE KPlatCreateMutex(int initialOwner, const char *name) {
  HANDLE mutex = CreateMutexA(nullptr, initialOwner != 0, name && *name ? name : nullptr);
  if (!mutex) return nullptr;
  KPlatSetLastError(GetLastError() == ERROR_ALREADY_EXISTS ? KPLAT_ERROR_ALREADY_EXISTS : KPLAT_ERROR_SUCCESS);
  return mutex;
}

KPLAT_HANDLE KPlatOpenMutex(const char *name) {
  if (!name || !*name) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
}

int KPlatReleaseMutex(KPLAT_HANDLE mutex) { return ReleaseMutex(mutex) ? 1 : 0; }

int KPlatCloseHandle(KPLAT_HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  return CloseHandle(handle) ? 1 : 0;
}

KPLAT_HANDLE KPlatDuplicateHandle(KPLAT_HANDLE handle) {
  HANDLE copy = nullptr;
  if (!handle || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS)) {
    if (!handle) KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return copy;
}

uint32_t KPlatWaitForSingleObject(KPLAT_HANDLE handle, uint32_t milliseconds) {
  return WaitForSingleObject(handle, milliseconds);
}

namespace {

// CompareObjectHandles (Windows 10, and Wine) where the system has it.
typedef BOOL(WINAPI *CompareProc)(HANDLE, HANDLE);
CompareProc CompareObjects() {
  static const CompareProc compare = [] {
    HMODULE module = GetModuleHandleA("kernelbase.dll");
    if (!module) module = GetModuleHandleA("kernel32.dll");
    return module ? reinterpret_cast<CompareProc>(
                        reinterpret_cast<void (*)()>(GetProcAddress(module, "CompareObjectHandles")))
                  : nullptr;
  }();
  return compare;
}

// Waiting for all of a list that names one object twice would take it
// twice (a semaphore's count twice, a mutex once too often). Windows
// refuses such a list; Wine takes it, so the layer looks first: the same
// handle twice, or two handles on one object where the system can tell.
bool NamesAnObjectTwice(uint32_t count, const KPLAT_HANDLE *handles) {
  CompareProc compare = CompareObjects();
  for (uint32_t i = 1; i < count; ++i)
    for (uint32_t j = 0; j < i; ++j)
      if (handles[i] == handles[j] || (compare && compare(handles[i], handles[j]))) return true;
  return false;
}

}  // namespace

uint32_t KPlatWaitForMultipleObjects(uint32_t count, const KPLAT_HANDLE *handles, int waitAll,
                                     uint32_t milliseconds) {
  if (count == 0 || count > KPLAT_MAXIMUM_WAIT_OBJECTS || !handles || (waitAll && NamesAnObjectTwice(count, handles))) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return KPLAT_WAIT_FAILED;
  }
  return WaitForMultipleObjects(count, handles, waitAll != 0, milliseconds);
}

// --- the try-enter function ---------------------------------------------------------
//
// The kernel module is the real one. The one function the layer hands out
// is its own try-enter, which calls the kernel's for the layer's critical
// sections and has the layer's calling convention (the kernel's export is
// __stdcall on 32-bit Windows).

void *KPlatLoadSystemModule(const char *name) {
  if (!name || lstrcmpiA(name, "kernel32.dll") != 0) {
    KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return LoadLibraryA(name);
}

void *KPlatGetSystemProcAddress(void *module, const char *name) {
  if (module && name && std::strcmp(name, "TryEnterCriticalSection") == 0) {
    if (!GetProcAddress(static_cast<HMODULE>(module), name)) return nullptr;
    return reinterpret_cast<void *>(&KPlatTryEnterCriticalSection);
  }
  KPlatSetLastError(KPLAT_ERROR_PROC_NOT_FOUND);
  return nullptr;
}

int KPlatFreeSystemModule(void *module) { return FreeLibrary(static_cast<HMODULE>(module)) ? 1 : 0; }
