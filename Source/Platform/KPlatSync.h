// KPlatSync.h - waitable kernel objects with Windows semantics: events,
// semaphores, mutexes (local and named across processes), and the handles of
// threads and processes, which become signalled when they end.
//
// Every object is reached through a handle: a small non-zero number (it fits
// in 32 bits) that the layer maps to the object. Handles are duplicated and
// closed like Windows handles; an object lives while a handle (or, for a
// thread or process, its run) keeps it. Functions that fail store a Windows
// code as the thread's last error (KPlatBase.h).
#pragma once

#include <cstdint>

#include "KPlatCritSect.h"

typedef void *KPLAT_HANDLE;

// Wait results (WaitForSingleObject / WaitForMultipleObjects).
enum : uint32_t {
  KPLAT_WAIT_OBJECT_0 = 0,
  KPLAT_WAIT_ABANDONED_0 = 0x80,
  KPLAT_WAIT_FAILED = 0xFFFFFFFFu,
  KPLAT_INFINITE = 0xFFFFFFFFu,
  KPLAT_MAXIMUM_WAIT_OBJECTS = 64,
  KPLAT_STILL_ACTIVE = 259,
};
// KPLAT_WAIT_TIMEOUT (258) is in KPlatBase.h with the error codes.

// --- events ---------------------------------------------------------------------
// A manual-reset event stays signalled until reset and releases every waiter;
// an auto-reset event releases one waiter and resets itself.
KPLAT_HANDLE KPlatCreateEvent(int manualReset, int initialState);
int KPlatSetEvent(KPLAT_HANDLE event);
int KPlatResetEvent(KPLAT_HANDLE event);
// A direct reference to an event for callers that set and reset it very
// often: it skips the handle lookup, and setting a signalled (or resetting a
// non-signalled) event costs one atomic read. The reference keeps the event
// alive until it is released, whatever happens to its handles.
typedef struct KPLAT_EVENT_REFERENCE_ *KPLAT_EVENT_REFERENCE;
KPLAT_EVENT_REFERENCE KPlatReferenceEvent(KPLAT_HANDLE event);
void KPlatReleaseEventReference(KPLAT_EVENT_REFERENCE reference);
int KPlatSetEventReference(KPLAT_EVENT_REFERENCE reference);
int KPlatResetEventReference(KPLAT_EVENT_REFERENCE reference);

// --- semaphores -----------------------------------------------------------------
// 0 < maximum, 0 <= initial <= maximum, else error 87.
KPLAT_HANDLE KPlatCreateSemaphore(int32_t initialCount, int32_t maximumCount);
// Adds `count` (> 0); fails with 298 (too many posts) when that passes the
// maximum, leaving the count as it was. The old count goes to *previous.
int KPlatReleaseSemaphore(KPLAT_HANDLE semaphore, int32_t count, int32_t *previous);

// --- mutexes --------------------------------------------------------------------
// Recursive ownership: the owner may wait again and must release as often.
// A mutex whose owning thread ends is abandoned: the next wait obtains it and
// reports KPLAT_WAIT_ABANDONED_0 + index.
//
// A null or empty name makes a mutex of this process. A name makes (or opens,
// with last error 183) a mutex that every process on the machine sees by that
// name; it lives in shared memory, and the death of its owner - thread or
// whole process - abandons it instead of blocking the others.
KPLAT_HANDLE KPlatCreateMutex(int initialOwner, const char *name);
// Opens an existing named mutex; null with last error 2 when there is none.
KPLAT_HANDLE KPlatOpenMutex(const char *name);
// Fails with 288 when the calling thread does not own the mutex.
int KPlatReleaseMutex(KPLAT_HANDLE mutex);

// --- handles --------------------------------------------------------------------
int KPlatCloseHandle(KPLAT_HANDLE handle);
// A second handle on the same object (DuplicateHandle within the process).
KPLAT_HANDLE KPlatDuplicateHandle(KPLAT_HANDLE handle);

// --- waits ----------------------------------------------------------------------
// KPLAT_WAIT_OBJECT_0 (+ index), KPLAT_WAIT_ABANDONED_0 (+ index),
// KPLAT_WAIT_TIMEOUT, or KPLAT_WAIT_FAILED with the last error set (6 for a
// bad handle, 87 for a count of 0 or above 64). With waitAll the objects are
// obtained together or not at all, and an index is the first abandoned one.
uint32_t KPlatWaitForSingleObject(KPLAT_HANDLE handle, uint32_t milliseconds);
uint32_t KPlatWaitForMultipleObjects(uint32_t count, const KPLAT_HANDLE *handles, int waitAll,
                                     uint32_t milliseconds);

// --- the try-enter function ---------------------------------------------------------
// The system's kernel module and the functions found in it by name, as a
// program finds optional kernel functions at run time. Only the names the
// library asks for are known: "kernel32.dll" and "TryEnterCriticalSection".
typedef int (*KPLAT_TRY_ENTER_PROC)(KPLAT_CRITICAL_SECTION *cs);
void *KPlatLoadSystemModule(const char *name);
void *KPlatGetSystemProcAddress(void *module, const char *name);
int KPlatFreeSystemModule(void *module);
