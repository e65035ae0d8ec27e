// KThread.cpp - the handle holders and wait helpers, thread creation with the
// process-wide table of named threads, the current thread's priority, and
// starting another program with a call-back once it has ended.
//
// Every library thread is created suspended and let go only after its entry
// is in the table, so the table never misses a running thread's entry (save
// one made while the table is full, which runs untracked). The thread's own
// start routine removes the entry when the thread function returns.
#include "KThread.h"

#include "KErr.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatSync.h"
#include "KPlatThread.h"
#include "KStr.h"

#include <cstring>

// --- KHandle ------------------------------------------------------------------------------

KHandle::KHandle(const KHandle &other) : m_handle(other.m_handle ? KPlatDuplicateHandle(other.m_handle) : nullptr) {}

KHandle &KHandle::operator=(const KHandle &other) {
  if (this != &other) {
    Close();
    if (other.m_handle) m_handle = KPlatDuplicateHandle(other.m_handle);
  }
  return *this;
}

KHandle::KHandle(KHandle &&other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }

KHandle &KHandle::operator=(KHandle &&other) noexcept {
  if (this != &other) {
    Close();
    m_handle = other.m_handle;
    other.m_handle = nullptr;
  }
  return *this;
}

KHandle::~KHandle() { Close(); }

void KHandle::Close() {
  if (m_handle) KPlatCloseHandle(m_handle);
  m_handle = nullptr;
}

uint32_t KHandle::Wait(uint32_t milliseconds) const { return KPlatWaitForSingleObject(m_handle, milliseconds); }

void KHandle::Replace(void *handle) {
  Close();
  m_handle = handle;
}

KEvent::KEvent(int manualReset, int initiallySignalled) { m_handle = KPlatCreateEvent(manualReset, initiallySignalled); }
int KEvent::Set() { return KPlatSetEvent(m_handle); }
int KEvent::Reset() { return KPlatResetEvent(m_handle); }

KSemaphore::KSemaphore(int32_t initialCount, int32_t maximumCount) {
  m_handle = KPlatCreateSemaphore(initialCount, maximumCount);
}
int KSemaphore::Release(int32_t count) { return KPlatReleaseSemaphore(m_handle, count, nullptr); }

KMutex::KMutex() { m_handle = KPlatCreateMutex(0, nullptr); }
KMutex::KMutex(int initialOwner, const char *name) { m_handle = KPlatCreateMutex(initialOwner, name); }
KMutex::KMutex(const char *name) { m_handle = KPlatOpenMutex(name); }

int KMutex::Create(int initialOwner, const char *name) {
  Close();
  m_handle = KPlatCreateMutex(initialOwner, name);
  return m_handle != nullptr;
}

void *KMutex::Open(const char *name) {
  Replace(KPlatOpenMutex(name));
  return m_handle;
}

int KMutex::Release() { return KPlatReleaseMutex(m_handle); }

int KThreadHandle::Start(KTHREAD_PROC proc, void *argument) {
  Replace(KThreadCreate(proc, argument, nullptr, 0, nullptr));
  return m_handle != nullptr;
}

uint32_t KWaitMultiple(uint32_t count, void *const *handles, int waitAll, uint32_t milliseconds) {
  if (count > KWAIT_MAX_HANDLES) return KWAIT_FAILED;
  return KPlatWaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

uint32_t KWaitMultipleHolders(uint32_t count, const KHandle *const *holders, int waitAll, uint32_t milliseconds) {
  if (count > KWAIT_MAX_HANDLES) return KWAIT_FAILED;
  void *handles[KWAIT_MAX_HANDLES];
  uint32_t passed = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (holders && holders[i] && holders[i]->IsValid()) handles[passed++] = holders[i]->Get();
  return KPlatWaitForMultipleObjects(passed, handles, waitAll, milliseconds);
}

// --- the thread table ---------------------------------------------------------------------

static KStaticLock g_threadLock;
static KTHREADENTRY g_threads[KTHREAD_TABLE_SIZE];
static uint32_t g_threadCount;

// Under the table lock. False when the table is full.
static bool AddEntry(uint32_t createdSuspended, uint32_t threadId, void *handle, const char *name) {
  if (g_threadCount >= KTHREAD_TABLE_SIZE) return false;
  KTHREADENTRY &entry = g_threads[g_threadCount++];
  entry.createdSuspended = createdSuspended;
  entry.inUse = 1;
  entry.threadId = threadId;
  entry.threadHandle = handle;
  KStrCopy(entry.name, name ? name : "", sizeof entry.name);
  return true;
}

static void RemoveEntries(uint32_t threadId) {
  g_threadLock.Enter();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_threadCount; ++i)
    if (g_threads[i].threadId != threadId) g_threads[kept++] = g_threads[i];
  memset(&g_threads[kept], 0, (g_threadCount - kept) * sizeof g_threads[0]);
  g_threadCount = kept;
  g_threadLock.Leave();
}

uint32_t KThreadGetTable(KTHREADENTRY *entries, uint32_t capacity) {
  g_threadLock.Enter();
  uint32_t count = g_threadCount;
  if (entries) memcpy(entries, g_threads, (capacity < count ? capacity : count) * sizeof g_threads[0]);
  g_threadLock.Leave();
  return count;
}

// The first thread the library creates records the threads that were there
// before it: the calling one as "main" and, once the archive module answers
// option 8, its read thread.
static void AddFirstEntries() {
  g_threadLock.Enter();
  bool empty = g_threadCount == 0;
  if (empty) AddEntry(0, KPlatGetCurrentThreadId(), nullptr, "main");
  g_threadLock.Leave();
  if (!empty) return;
  // Outside the table lock: the option may start the read thread, which is
  // itself a library thread.
  uint32_t readThread[2];
  uint32_t size = sizeof readThread;
  uint32_t savedError = KErrGetLastError();
  if (KOptGet(KOPT_READ_THREAD, readThread, &size)) {
    g_threadLock.Enter();
    bool known = false;
    for (uint32_t i = 0; i < g_threadCount; ++i) known |= g_threads[i].threadId == readThread[0];
    if (!known) AddEntry(0, readThread[0], reinterpret_cast<void *>(static_cast<uintptr_t>(readThread[1])), "CdThreadProc");
    g_threadLock.Leave();
  }
  KErrSetLastError(savedError);
}

// Hooks around every library thread's run; empty in this library.
static void ThreadStartHook(void *, uint32_t) {}
static void ThreadEndHook(void *, uint32_t) {}

struct THREADSTART {
  KTHREAD_PROC proc;
  void *argument;
  uint32_t threadId;
  void *threadHandle;
};

static uint32_t ThreadStartRoutine(void *raw) {
  THREADSTART start = *static_cast<THREADSTART *>(raw);
  KMemFree(raw, __FILE__, __LINE__, 0);
  ThreadStartHook(start.threadHandle, start.threadId);
  uint32_t exitCode = start.proc(start.argument);
  RemoveEntries(KPlatGetCurrentThreadId());
  ThreadEndHook(start.threadHandle, start.threadId);
  return exitCode;
}

static void *CreateThread(KTHREAD_PROC proc, void *argument, uint32_t *threadId, const char *name, bool suspended) {
  if (!proc) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return nullptr;
  }
  AddFirstEntries();

  auto *start = static_cast<THREADSTART *>(KMemAlloc(sizeof(THREADSTART), __FILE__, __LINE__, KMEM_ZERO));
  start->proc = proc;
  start->argument = argument;
  uint32_t id = 0;
  void *handle = KPlatCreateThread(ThreadStartRoutine, start, 1, &id);
  if (!handle) {
    uint32_t error = KPlatGetLastError();
    KMemFree(start, __FILE__, __LINE__, 0);
    KErrSetLastError(error);
    return nullptr;
  }
  // The thread is held at its start gate, so it reads these only later.
  start->threadId = id;
  start->threadHandle = handle;

  g_threadLock.Enter();
  AddEntry(suspended ? 1 : 0, id, handle, name);  // a full table leaves the thread untracked
  g_threadLock.Leave();
  if (!suspended) KPlatResumeThread(handle);
  if (threadId) *threadId = id;
  return handle;
}

void *KThreadCreate(KTHREAD_PROC proc, void *argument, uint32_t *threadId, uint32_t reserved, const char *name) {
  (void)reserved;
  return CreateThread(proc, argument, threadId, name, false);
}

void *KThreadCreateSuspended(KTHREAD_PROC proc, void *argument, uint32_t *threadId, uint32_t reserved,
                             const char *name) {
  (void)reserved;
  return CreateThread(proc, argument, threadId, name, true);
}

uint32_t KThreadResume(void *thread) { return KPlatResumeThread(thread); }

int32_t KThreadGetPriority() { return KPlatGetCurrentThreadPriority(); }
int KThreadSetPriority(int32_t priority) { return KPlatSetCurrentThreadPriority(priority); }

// --- other programs -------------------------------------------------------------------------

constexpr uint32_t KTHREAD_PROGRAM_UNITS = 1040;
constexpr uint32_t KTHREAD_IDLE_WAIT_MS = 10000;

struct RUNPROGRAM {
  KRUNPROGRAM_CALLBACK callback;
  void *argument;
  void *process;
};

// UTF-8 to UTF-16 in a fixed buffer; false when the text does not fit (it
// is refused rather than cut, so a shortened path never runs).
static bool ToUtf16(const char *text, uint16_t *buffer) {
  if (!text) return true;
  return KStrUtf8ToUtf16(buffer, KTHREAD_PROGRAM_UNITS, text, KSTR_UNBOUNDED, nullptr, nullptr) == KSTR_CONV_DONE;
}

static uint32_t ProgramWatcher(void *raw) {
  auto *record = static_cast<RUNPROGRAM *>(raw);
  KPlatWaitForSingleObject(record->process, KPLAT_INFINITE);
  record->callback(record->argument);
  KPlatCloseHandle(record->process);
  KMemFree(record, __FILE__, __LINE__, 0);
  return 0;
}

int KRunProgram(const char *path, const char *commandLine, KRUNPROGRAM_CALLBACK callback, void *argument) {
  uint16_t widePath[KTHREAD_PROGRAM_UNITS];
  uint16_t wideLine[KTHREAD_PROGRAM_UNITS];
  if (!ToUtf16(path, widePath) || !ToUtf16(commandLine, wideLine)) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  void *process = KPlatCreateProcessW(path ? widePath : nullptr, commandLine ? wideLine : nullptr, nullptr);
  if (!process) {
    KErrSetLastError(KPlatGetLastError());
    return 0;
  }
  if (!callback) {
    KPlatCloseHandle(process);
    return 1;
  }
  if (KPlatWaitForInputIdle(process, KTHREAD_IDLE_WAIT_MS) != 0) {
    KPlatCloseHandle(process);
    return 0;
  }
  auto *record = static_cast<RUNPROGRAM *>(KMemAlloc(sizeof(RUNPROGRAM), __FILE__, __LINE__, 0));
  record->callback = callback;
  record->argument = argument;
  record->process = process;
  void *watcher = KThreadCreate(ProgramWatcher, record, nullptr, 0, nullptr);
  if (!watcher) {
    KPlatCloseHandle(process);
    KMemFree(record, __FILE__, __LINE__, 0);
    return 0;
  }
  KPlatCloseHandle(watcher);
  return 1;
}
