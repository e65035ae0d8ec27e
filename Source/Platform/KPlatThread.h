// KPlatThread.h - threads and processes: creation (threads may start
// suspended behind a start gate), priorities, yielding, and starting another
// program. Their handles are waitable objects of KPlatSync.h that become
// signalled when the thread or process ends.
#pragma once

#include <cstdint>

#include "KPlatSync.h"

// Windows thread priorities.
enum : int32_t {
  KPLAT_THREAD_PRIORITY_IDLE = -15,
  KPLAT_THREAD_PRIORITY_LOWEST = -2,
  KPLAT_THREAD_PRIORITY_BELOW_NORMAL = -1,
  KPLAT_THREAD_PRIORITY_NORMAL = 0,
  KPLAT_THREAD_PRIORITY_ABOVE_NORMAL = 1,
  KPLAT_THREAD_PRIORITY_HIGHEST = 2,
  KPLAT_THREAD_PRIORITY_TIME_CRITICAL = 15,
  KPLAT_THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF,
};

typedef uint32_t (*KPLAT_THREAD_PROC)(void *argument);

// Starts a thread with the platform's default stack. A suspended thread waits
// at its start gate until KPlatResumeThread; its id is known at once either
// way. Null on failure (last error set).
KPLAT_HANDLE KPlatCreateThread(KPLAT_THREAD_PROC proc, void *argument, int suspended, uint32_t *threadId);
// Opens the start gate once the suspend count reaches 0. Returns the previous
// suspend count, 0xFFFFFFFF on failure.
uint32_t KPlatResumeThread(KPLAT_HANDLE thread);
// KPLAT_STILL_ACTIVE while the thread runs, then its function's result.
int KPlatGetExitCodeThread(KPLAT_HANDLE thread, uint32_t *exitCode);
uint32_t KPlatGetThreadId(KPLAT_HANDLE thread);

// Priorities of the calling thread or of a thread by handle. A priority the
// process may not raise to is ignored (the call succeeds and the thread keeps
// what it had); values other than the seven above are error 87. Get returns
// KPLAT_THREAD_PRIORITY_ERROR_RETURN on failure.
int32_t KPlatGetCurrentThreadPriority();
int KPlatSetCurrentThreadPriority(int32_t priority);
int KPlatSetThreadPriority(KPLAT_HANDLE thread, int32_t priority);

// Gives the rest of the time slice to another ready thread (Sleep(0)).
void KPlatYield();

// --- processes --------------------------------------------------------------------
// CreateProcessW: starts `application` (or, when null, the first word of the
// command line, searched on the path) with the arguments of the command line
// split as Windows splits them. No descriptor is inherited but the standard
// streams, close-on-exec or not; the environment and folder are the current
// ones. Null when the program cannot be started (last error set, 2 for a
// missing program).
KPLAT_HANDLE KPlatCreateProcessW(const uint16_t *application, const uint16_t *commandLine, uint32_t *processId);
// WaitForInputIdle: 0 once the child has executed its program (it is then
// ready), KPLAT_WAIT_TIMEOUT when that has not happened in time,
// KPLAT_WAIT_FAILED for a bad handle or a child that died first.
uint32_t KPlatWaitForInputIdle(KPLAT_HANDLE process, uint32_t milliseconds);
// KPLAT_STILL_ACTIVE while the process runs, then its exit status (a signal
// that ended it gives 128 + the signal number).
int KPlatGetExitCodeProcess(KPLAT_HANDLE process, uint32_t *exitCode);
