// KThread.h - owning holders of the platform's waitable objects (events,
// semaphores, mutexes, thread handles) with wait helpers, and the thread
// module: named threads in a process-wide table, the current thread's
// priority, and starting another program with a call-back when it has ended.
//
// A handle is the platform's: an opaque non-zero value, null when empty.
#pragma once

#include <cstdint>

#include "KLock.h"

// Wait results.
#define KWAIT_OBJECT_0    0u
#define KWAIT_ABANDONED_0 0x80u
#define KWAIT_TIMEOUT     258u
#define KWAIT_FAILED      0xFFFFFFFFu
#define KINFINITE         0xFFFFFFFFu
#define KWAIT_MAX_HANDLES 64u

// Thread priorities.
#define KTHREAD_PRIORITY_IDLE          (-15)
#define KTHREAD_PRIORITY_LOWEST        (-2)
#define KTHREAD_PRIORITY_BELOW_NORMAL  (-1)
#define KTHREAD_PRIORITY_NORMAL        0
#define KTHREAD_PRIORITY_ABOVE_NORMAL  1
#define KTHREAD_PRIORITY_HIGHEST       2
#define KTHREAD_PRIORITY_TIME_CRITICAL 15

// --- holders ------------------------------------------------------------------------

class KHandle {
public:
  KHandle() = default;
  // Takes ownership of a raw handle.
  explicit KHandle(void *handle) : m_handle(handle) {}
  // Copies duplicate the handle; the own handle is closed first.
  KHandle(const KHandle &other);
  KHandle &operator=(const KHandle &other);
  KHandle(KHandle &&other) noexcept;
  KHandle &operator=(KHandle &&other) noexcept;
  ~KHandle();

  int IsValid() const { return m_handle != nullptr; }
  void Close();
  // The platform's wait result for this one handle.
  uint32_t Wait(uint32_t milliseconds) const;
  void *Get() const { return m_handle; }

protected:
  void Replace(void *handle);
  void *m_handle = nullptr;
};

class KEvent : public KHandle {
public:
  KEvent(int manualReset, int initiallySignalled);
  int Set();
  int Reset();
};

class KSemaphore : public KHandle {
public:
  KSemaphore(int32_t initialCount, int32_t maximumCount);
  int Release(int32_t count);
};

class KMutex : public KHandle {
public:
  // An unowned mutex of this process.
  KMutex();
  // Creates, or opens when it exists, the mutex of that name (unnamed for a
  // null or empty name). The initial owner is only given to a creator.
  KMutex(int initialOwner, const char *name);
  // Opens an existing named mutex; the holder stays empty when there is none.
  explicit KMutex(const char *name);
  // Closes the current handle and creates; non-zero on success.
  int Create(int initialOwner, const char *name);
  // Closes the current handle and opens; returns the new handle (null when
  // there is no mutex of that name).
  void *Open(const char *name);
  int Release();
};

typedef uint32_t (*KTHREAD_PROC)(void *argument);

class KThreadHandle : public KHandle {
public:
  KThreadHandle() = default;
  // Starts an unnamed thread and keeps its handle; non-zero on success.
  int Start(KTHREAD_PROC proc, void *argument);
};

// 0xFFFFFFFF for more than 64 handles, else the platform's wait result.
uint32_t KWaitMultiple(uint32_t count, void *const *handles, int waitAll, uint32_t milliseconds);
// As KWaitMultiple over the holders that are not null and not empty, in
// order; the result's index counts only those.
uint32_t KWaitMultipleHolders(uint32_t count, const KHandle *const *holders, int waitAll, uint32_t milliseconds);

// --- threads ----------------------------------------------------------------------------

// Starts a thread running proc(argument) and enters it, with the name (cut
// to 15 characters; none for null), into the thread table. Returns its handle
// (null on failure, last error set) and stores its id in *threadId when
// given. `reserved` is not used. The table holds 128 entries: a thread created
// while it is full runs all the same, without an entry.
void *KThreadCreate(KTHREAD_PROC proc, void *argument, uint32_t *threadId, uint32_t reserved, const char *name);
// The same, but the thread waits at its start until resumed.
void *KThreadCreateSuspended(KTHREAD_PROC proc, void *argument, uint32_t *threadId, uint32_t reserved,
                             const char *name);
// Lets a suspended thread start; the previous suspend count, 0xFFFFFFFF on
// failure.
uint32_t KThreadResume(void *thread);

int32_t KThreadGetPriority();
// The platform result; a priority the process may not raise to is ignored.
int KThreadSetPriority(int32_t priority);

#define KTHREAD_TABLE_SIZE 128
#define KTHREAD_NAME_SIZE 16
struct KTHREADENTRY {
  uint32_t createdSuspended;
  uint32_t inUse;
  uint32_t threadId;
  void *threadHandle;
  char name[KTHREAD_NAME_SIZE];
};
// Copies up to `capacity` entries of the thread table, in order; returns how
// many entries the table holds.
uint32_t KThreadGetTable(KTHREADENTRY *entries, uint32_t capacity);

// --- other programs -------------------------------------------------------------------------

typedef void (*KRUNPROGRAM_CALLBACK)(void *argument);
// Starts the program (path and command line in UTF-8, each at most 1040
// UTF-16 units). Without a call-back: 1 when it started. With one: 1 when it
// started and had executed its program within 10 seconds; the call-back then
// runs on a thread of its own once the program has ended. 0 otherwise.
int KRunProgram(const char *path, const char *commandLine, KRUNPROGRAM_CALLBACK callback, void *argument);
