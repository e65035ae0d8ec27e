// KPlatSync.cpp - Linux backend of the waitable objects: the handle table,
// events, semaphores, local and named mutexes, and the waits on one or many.
//
// Local objects are plain state under one process-wide mutex (see
// KPlatSyncObjects.h). A named mutex is a robust, recursive, process-shared
// pthread mutex in a POSIX shared-memory object, so an owner that dies -
// thread or process - leaves it abandoned rather than locked for ever. Waits
// that include named mutexes poll them with try-locks, a few milliseconds
// apart; a wait on a single named mutex blocks in the kernel.
#include "KPlatSync.h"

#include "KPlatBase.h"
#include "KPlatSyncObjects.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kplat {

// --- the sync mutex and the handle table -------------------------------------------

std::mutex &SyncMutex() {
  // Never destroyed: threads may still close handles while the process exits.
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

namespace {

// Handles are (slot + 1) * 4, like the small multiples of four Windows hands
// out, so they stay far below 2^32.
struct HandleTable {
  std::vector<std::shared_ptr<Object>> slots;
  std::vector<uint32_t> freeSlots;
};

HandleTable &Table() {
  static HandleTable *table = new HandleTable;  // never destroyed, as above
  return *table;
}

bool SlotOf(KPLAT_HANDLE handle, size_t *slot) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % 4 != 0) return false;
  *slot = value / 4 - 1;
  return *slot < Table().slots.size() && Table().slots[*slot];
}

} // namespace

KPLAT_HANDLE InsertHandle(std::shared_ptr<Object> object) {
  HandleTable &table = Table();
  size_t slot;
  if (!table.freeSlots.empty()) {
    slot = table.freeSlots.back();
    table.freeSlots.pop_back();
    table.slots[slot] = std::move(object);
  } else {
    slot = table.slots.size();
    table.slots.push_back(std::move(object));
  }
  return reinterpret_cast<KPLAT_HANDLE>((slot + 1) * 4);
}

std::shared_ptr<Object> FindHandle(KPLAT_HANDLE handle) {
  size_t slot;
  if (!SlotOf(handle, &slot)) return nullptr;
  return Table().slots[slot];
}

void Object::RemoveWaiter(Waiter *waiter) {
  auto it = std::find(m_waiters.begin(), m_waiters.end(), waiter);
  if (it != m_waiters.end()) m_waiters.erase(it);
}

void Object::WakeWaiters() {
  for (Waiter *waiter : m_waiters) waiter->wake.notify_one();
}

bool Object::GrantWaiters(bool all) {
  bool granted = false;
  for (Waiter *waiter : m_waiters) {
    if (waiter->waitsForAny && !waiter->granted && (all || !granted)) {
      waiter->granted = this;
      granted = true;
    }
    if (!waiter->waitsForAny || waiter->granted == this) waiter->wake.notify_one();
  }
  return granted;
}

namespace {

// --- local objects ------------------------------------------------------------------

// The state is atomic so that setting a signalled event or resetting a
// non-signalled one needs no lock; every change of state takes the lock.
// Set releases at once the threads that wait for the event among others
// (every one for a manual-reset event, the longest waiting one for an
// auto-reset event, whose signal that thread then consumes); a thread that
// waits for all of several objects re-checks them, since Windows too gives
// it the objects only when all are signalled together.
class EventObject : public Object {
public:
  EventObject(bool manual, bool signalled) : Object(ObjectKind::Event), m_manual(manual), signalled(signalled) {}
  bool Ready(uint32_t) override { return signalled.load(std::memory_order_relaxed); }
  bool Obtain(uint32_t) override {
    if (!m_manual) signalled.store(false, std::memory_order_relaxed);
    return false;
  }
  void Change(bool state) {
    if (signalled.load(std::memory_order_acquire) == state) return;
    std::lock_guard<std::mutex> guard(SyncMutex());
    if (state && GrantWaiters(m_manual) && !m_manual) return;  // handed over: stays non-signalled
    signalled.store(state, std::memory_order_release);
    if (state) WakeWaiters();
  }
  bool m_manual;
  std::atomic<bool> signalled;
};

class SemaphoreObject : public Object {
public:
  SemaphoreObject(int32_t count, int32_t maximum) : Object(ObjectKind::Semaphore), count(count), maximum(maximum) {}
  bool Ready(uint32_t) override { return count > 0; }
  bool Obtain(uint32_t) override {
    --count;
    return false;
  }
  int32_t count;
  int32_t maximum;
};

class MutexObject;

// The local mutexes a thread owns, so that its end can abandon them.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> list;
  ~OwnedMutexes() { AbandonOwnedMutexes(); }
};
thread_local OwnedMutexes t_owned;

class MutexObject : public Object, public std::enable_shared_from_this<MutexObject> {
public:
  MutexObject() : Object(ObjectKind::Mutex) {}
  bool Ready(uint32_t tid) override { return owner == 0 || owner == tid; }
  bool Obtain(uint32_t tid) override {
    if (owner == tid) {
      ++recursion;
      return false;
    }
    owner = tid;
    recursion = 1;
    t_owned.list.push_back(weak_from_this());
    bool wasAbandoned = abandoned;
    abandoned = false;
    return wasAbandoned;
  }
  uint32_t owner = 0;
  uint32_t recursion = 0;
  bool abandoned = false;
};

// --- named mutexes --------------------------------------------------------------------

struct SharedMutexBlock {
  std::atomic<uint32_t> ready;    // KPLAT_SHARED_READY once the creator has set the mutex up
  pthread_mutex_t mutex;
};
constexpr uint32_t KPLAT_SHARED_READY = 0x4B4D5458;  // "KMTX"
constexpr size_t KPLAT_MUTEX_NAME_MAX = 200;
constexpr int KPLAT_OPEN_ATTEMPTS = 100;

// Every process that has a name open holds a shared flock on its object, and
// the kernel drops the locks of a process that dies. So the name lives while
// any process has it open, as on Windows: the last to close it - the one
// whose lock can become exclusive - removes it.
class NamedMutexObject : public Object {
public:
  NamedMutexObject(std::string shmName, int fd, SharedMutexBlock *block)
      : Object(ObjectKind::NamedMutex), block(block), m_shmName(std::move(shmName)), m_fd(fd) {}
  ~NamedMutexObject() override {
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(m_shmName.c_str());
    munmap(block, sizeof *block);
    close(m_fd);
  }
  bool Ready(uint32_t) override { return false; }  // only ever tried, see TryLock
  // 0 obtained, 1 obtained and abandoned, -1 busy.
  int TryLock() {
    int rc = pthread_mutex_trylock(&block->mutex);
    if (rc == 0) return 0;
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&block->mutex);
      return 1;
    }
    return -1;
  }

  SharedMutexBlock *block;

private:
  std::string m_shmName;
  int m_fd;
};

// One mapping per name in this process, so every handle on a name reaches
// the same mutex at the same address.
std::map<std::string, std::weak_ptr<NamedMutexObject>> &NamedMutexes() {
  static auto *names = new std::map<std::string, std::weak_ptr<NamedMutexObject>>;
  return *names;
}

// The shared-memory name for a mutex name: per user, with the characters a
// POSIX name may not hold replaced.
std::string SharedName(const char *name) {
  std::string result = "/kiln-" + std::to_string(getuid()) + "-mutex-";
  for (const char *p = name; *p; ++p) result += (*p == '/' || *p == '\\') ? '_' : *p;
  return result;
}

bool InitialiseSharedMutex(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc == 0;
}

// A creator that asks for the first ownership locks the mutex before it
// marks the block ready, so no other process can take it in between.
SharedMutexBlock *SetUpCreated(int fd, bool owned) {
  if (ftruncate(fd, sizeof(SharedMutexBlock)) != 0) return nullptr;
  void *memory = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto *block = static_cast<SharedMutexBlock *>(memory);
  if (!InitialiseSharedMutex(&block->mutex)) {
    munmap(memory, sizeof(SharedMutexBlock));
    errno = ENOMEM;
    return nullptr;
  }
  // Nobody else can reach the mutex yet, so a try always takes it (and,
  // unlike a lock, orders it after no other lock held here).
  if (owned && pthread_mutex_trylock(&block->mutex) != 0) {
    pthread_mutex_destroy(&block->mutex);
    munmap(memory, sizeof(SharedMutexBlock));
    errno = EBUSY;
    return nullptr;
  }
  block->ready.store(KPLAT_SHARED_READY, std::memory_order_release);
  return block;
}

// Maps an existing object once its creator has sized and set it up; the
// creator does both right after making it, so a short wait is enough.
SharedMutexBlock *MapExisting(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    struct stat info;
    if (fstat(fd, &info) != 0) return nullptr;
    if (static_cast<size_t>(info.st_size) >= sizeof(SharedMutexBlock)) {
      void *memory = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (memory == MAP_FAILED) return nullptr;
      auto *block = static_cast<SharedMutexBlock *>(memory);
      for (; tries < 1000; ++tries) {
        if (block->ready.load(std::memory_order_acquire) == KPLAT_SHARED_READY) return block;
        usleep(1000);
      }
      munmap(memory, sizeof(SharedMutexBlock));
      break;
    }
    usleep(1000);
  }
  errno = ETIMEDOUT;
  return nullptr;
}

// Whether the name still leads to the object behind fd: its last user may
// have removed it between our open and our lock.
bool StillNamed(const std::string &shmName, int fd) {
  int other = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0600);
  if (other < 0) return false;
  struct stat mine, theirs;
  bool same = fstat(fd, &mine) == 0 && fstat(other, &theirs) == 0 && mine.st_ino == theirs.st_ino &&
              mine.st_dev == theirs.st_dev;
  close(other);
  return same;
}

// Under the sync mutex. *existed tells whether the object was there before;
// a new one is created owned by the calling thread when `owned` is set.
std::shared_ptr<NamedMutexObject> OpenNamedMutex(const char *name, bool create, bool owned, bool *existed) {
  if (strlen(name) > KPLAT_MUTEX_NAME_MAX) {
    KPlatSetLastError(KPLAT_ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::string shmName = SharedName(name);
  auto known = NamedMutexes().find(shmName);
  if (known != NamedMutexes().end()) {
    if (auto object = known->second.lock()) {
      *existed = true;
      return object;
    }
  }
  for (int attempt = 0; attempt < KPLAT_OPEN_ATTEMPTS; ++attempt) {
    bool created = false;
    int fd = -1;
    if (create) {
      fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      created = fd >= 0;
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed meanwhile: make it
        break;
      }
    }
    if (flock(fd, LOCK_SH) != 0 || (!created && !StillNamed(shmName, fd))) {
      close(fd);
      continue;
    }
    SharedMutexBlock *block = created ? SetUpCreated(fd, owned) : MapExisting(fd);
    if (!block) {
      KPlatSetLastErrorFromErrno();
      if (created) shm_unlink(shmName.c_str());
      close(fd);
      return nullptr;
    }
    *existed = !created;
    auto object = std::make_shared<NamedMutexObject>(shmName, fd, block);
    NamedMutexes()[shmName] = object;
    return object;
  }
  KPlatSetLastErrorFromErrno();
  return nullptr;
}

// --- waiting --------------------------------------------------------------------------

thread_local Waiter t_waiter;

constexpr uint32_t KPLAT_NOT_YET = 0xFFFFFFFEu;
constexpr auto KPLAT_NAMED_POLL = std::chrono::milliseconds(2);

uint32_t Result(bool abandoned, uint32_t index) {
  return (abandoned ? KPLAT_WAIT_ABANDONED_0 : KPLAT_WAIT_OBJECT_0) + index;
}

NamedMutexObject *AsNamed(Object *object) {
  return object->Kind() == ObjectKind::NamedMutex ? static_cast<NamedMutexObject *>(object) : nullptr;
}

// Under the sync mutex: obtains the first ready object, or every object with
// waitAll, or nothing (KPLAT_NOT_YET).
uint32_t TryObtain(const std::shared_ptr<Object> *objects, uint32_t count, bool waitAll, uint32_t tid) {
  if (!waitAll) {
    for (uint32_t i = 0; i < count; ++i) {
      if (NamedMutexObject *named = AsNamed(objects[i].get())) {
        int rc = named->TryLock();
        if (rc >= 0) return Result(rc == 1, i);
      } else if (objects[i]->Ready(tid)) {
        return Result(objects[i]->Obtain(tid), i);
      }
    }
    return KPLAT_NOT_YET;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (!AsNamed(objects[i].get()) && !objects[i]->Ready(tid)) return KPLAT_NOT_YET;
  // Every local object is ready; the named ones are tried last and given
  // back if one of them is busy.
  int firstAbandoned = -1;
  for (uint32_t i = 0; i < count; ++i) {
    NamedMutexObject *named = AsNamed(objects[i].get());
    if (!named) continue;
    int rc = named->TryLock();
    if (rc < 0) {
      for (uint32_t j = 0; j < i; ++j)
        if (NamedMutexObject *taken = AsNamed(objects[j].get())) pthread_mutex_unlock(&taken->block->mutex);
      return KPLAT_NOT_YET;
    }
    if (rc == 1 && firstAbandoned < 0) firstAbandoned = static_cast<int>(i);
  }
  for (uint32_t i = 0; i < count; ++i)
    if (!AsNamed(objects[i].get()) && objects[i]->Obtain(tid) && firstAbandoned < 0) firstAbandoned = static_cast<int>(i);
  return firstAbandoned >= 0 ? Result(true, static_cast<uint32_t>(firstAbandoned)) : KPLAT_WAIT_OBJECT_0;
}

// A single named mutex blocks in the kernel, outside the sync mutex. The
// time-out is kept on the steady clock; the kernel waits take wall-clock
// deadlines (pthread_mutex_clocklock would take a monotonic one, but the
// thread sanitizer does not know it), so they wait in slices of at most
// KPLAT_NAMED_SLICE_MS: a step of the wall clock then stretches or cuts one
// slice, never the time-out.
constexpr uint32_t KPLAT_NAMED_SLICE_MS = 50;

timespec RealTimeAfter(uint32_t milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

int TimedLockNamed(pthread_mutex_t *mutex, uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    timespec deadline = RealTimeAfter(static_cast<uint32_t>(std::min<long long>(left, KPLAT_NAMED_SLICE_MS)));
    int rc = pthread_mutex_timedlock(mutex, &deadline);
    if (rc != ETIMEDOUT) return rc;
  }
}

uint32_t WaitNamed(const std::shared_ptr<NamedMutexObject> &named, uint32_t milliseconds) {
  pthread_mutex_t *mutex = &named->block->mutex;
  // A try first settles the common cases, among them a mutex whose owner is
  // already gone, without a kernel wait.
  int rc = pthread_mutex_trylock(mutex);
  if (rc == EBUSY) {
    if (milliseconds == 0) return KPLAT_WAIT_TIMEOUT;
    if (milliseconds == KPLAT_INFINITE) {
      rc = pthread_mutex_lock(mutex);
    } else {
      rc = TimedLockNamed(mutex, milliseconds);
    }
  }
  if (rc == 0) return KPLAT_WAIT_OBJECT_0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mutex);
    return KPLAT_WAIT_ABANDONED_0;
  }
  if (rc == ETIMEDOUT) return KPLAT_WAIT_TIMEOUT;
  errno = rc;
  KPlatSetLastErrorFromErrno();
  return KPLAT_WAIT_FAILED;
}

template <typename T> std::shared_ptr<T> FindKind(KPLAT_HANDLE handle, ObjectKind kind) {
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object || object->Kind() != kind) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

} // namespace

void AbandonOwnedMutexes() {
  std::lock_guard<std::mutex> guard(SyncMutex());
  uint32_t tid = KPlatGetCurrentThreadId();
  for (auto &weak : t_owned.list) {
    std::shared_ptr<MutexObject> mutex = weak.lock();
    if (!mutex || mutex->owner != tid) continue;
    mutex->owner = 0;
    mutex->recursion = 0;
    mutex->abandoned = true;
    mutex->WakeWaiters();
  }
  t_owned.list.clear();
}

} // namespace kplat

using namespace kplat;

// --- events ----------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateEvent(int manualReset, int initialState) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  return InsertHandle(std::make_shared<EventObject>(manualReset != 0, initialState != 0));
}

static int ChangeEvent(KPLAT_HANDLE handle, bool signalled) {
  std::shared_ptr<EventObject> event;
  {
    std::lock_guard<std::mutex> guard(SyncMutex());
    event = FindKind<EventObject>(handle, ObjectKind::Event);
  }
  if (!event) return 0;
  event->Change(signalled);
  return 1;
}

int KPlatSetEvent(KPLAT_HANDLE event) { return ChangeEvent(event, true); }
int KPlatResetEvent(KPLAT_HANDLE event) { return ChangeEvent(event, false); }

struct KPLAT_EVENT_REFERENCE_ {
  std::shared_ptr<EventObject> event;
};

KPLAT_EVENT_REFERENCE KPlatReferenceEvent(KPLAT_HANDLE handle) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<EventObject> event = FindKind<EventObject>(handle, ObjectKind::Event);
  if (!event) return nullptr;
  return std::make_unique<KPLAT_EVENT_REFERENCE_>(KPLAT_EVENT_REFERENCE_{std::move(event)}).release();
}

void KPlatReleaseEventReference(KPLAT_EVENT_REFERENCE reference) {
  std::unique_ptr<KPLAT_EVENT_REFERENCE_> owned(reference);
}

int KPlatSetEventReference(KPLAT_EVENT_REFERENCE reference) {
  if (!reference) return 0;
  reference->event->Change(true);
  return 1;
}

int KPlatResetEventReference(KPLAT_EVENT_REFERENCE reference) {
  if (!reference) return 0;
  reference->event->Change(false);
  return 1;
}

// --- semaphores -------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(SyncMutex());
  return InsertHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
}

int KPlatReleaseSemaphore(KPLAT_HANDLE handle, int32_t count, int32_t *previous) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  auto semaphore = FindKind<SemaphoreObject>(handle, ObjectKind::Semaphore);
  if (!semaphore) return 0;
  if (count <= 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (count > semaphore->maximum - semaphore->count) {
    KPlatSetLastError(KPLAT_ERROR_TOO_MANY_POSTS);
    return 0;
  }
  if (previous) *previous = semaphore->count;
  semaphore->count += count;
  semaphore->WakeWaiters();
  return 1;
}

// --- mutexes ------------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateMutex(int initialOwner, const char *name) {
  if (name && *name) {
    std::shared_ptr<NamedMutexObject> named;
    bool existed = false;
    {
      std::lock_guard<std::mutex> guard(SyncMutex());
      // The first owner is only given to the creator, as on Windows.
      named = OpenNamedMutex(name, true, initialOwner != 0, &existed);
    }
    if (!named) return nullptr;
    std::lock_guard<std::mutex> guard(SyncMutex());
    KPLAT_HANDLE handle = InsertHandle(std::move(named));
    KPlatSetLastError(existed ? KPLAT_ERROR_ALREADY_EXISTS : KPLAT_ERROR_SUCCESS);
    return handle;
  }
  std::lock_guard<std::mutex> guard(SyncMutex());
  auto mutex = std::make_shared<MutexObject>();
  if (initialOwner) mutex->Obtain(KPlatGetCurrentThreadId());
  KPlatSetLastError(KPLAT_ERROR_SUCCESS);
  return InsertHandle(std::move(mutex));
}

KPLAT_HANDLE KPlatOpenMutex(const char *name) {
  if (!name || !*name) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(SyncMutex());
  bool existed;
  std::shared_ptr<NamedMutexObject> named = OpenNamedMutex(name, false, false, &existed);
  return named ? InsertHandle(std::move(named)) : nullptr;
}

int KPlatReleaseMutex(KPLAT_HANDLE handle) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<Object> object = FindHandle(handle);
  if (object && object->Kind() == ObjectKind::NamedMutex) {
    int rc = pthread_mutex_unlock(&static_cast<NamedMutexObject *>(object.get())->block->mutex);
    if (rc != 0) {
      KPlatSetLastError(KPLAT_ERROR_NOT_OWNER);
      return 0;
    }
    return 1;
  }
  if (!object || object->Kind() != ObjectKind::Mutex) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  auto *mutex = static_cast<MutexObject *>(object.get());
  if (mutex->owner != KPlatGetCurrentThreadId()) {
    KPlatSetLastError(KPLAT_ERROR_NOT_OWNER);
    return 0;
  }
  if (--mutex->recursion == 0) {
    mutex->owner = 0;
    mutex->WakeWaiters();
  }
  return 1;
}

// --- handles ------------------------------------------------------------------------------

int KPlatCloseHandle(KPLAT_HANDLE handle) {
  std::shared_ptr<Object> last;  // dropped after the table lock: it may unmap shared memory
  std::lock_guard<std::mutex> guard(SyncMutex());
  size_t slot;
  if (!SlotOf(handle, &slot)) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  last = std::move(Table().slots[slot]);
  Table().freeSlots.push_back(static_cast<uint32_t>(slot));
  return 1;
}

KPLAT_HANDLE KPlatDuplicateHandle(KPLAT_HANDLE handle) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return InsertHandle(std::move(object));
}

// --- waits -----------------------------------------------------------------------------------

uint32_t KPlatWaitForSingleObject(KPLAT_HANDLE handle, uint32_t milliseconds) {
  return KPlatWaitForMultipleObjects(1, &handle, 0, milliseconds);
}

uint32_t KPlatWaitForMultipleObjects(uint32_t count, const KPLAT_HANDLE *handles, int waitAll, uint32_t milliseconds) {
  if (count == 0 || count > KPLAT_MAXIMUM_WAIT_OBJECTS || !handles) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return KPLAT_WAIT_FAILED;
  }
  std::shared_ptr<Object> objects[KPLAT_MAXIMUM_WAIT_OBJECTS];
  std::unique_lock<std::mutex> lock(SyncMutex());
  bool anyNamed = false;
  for (uint32_t i = 0; i < count; ++i) {
    objects[i] = FindHandle(handles[i]);
    if (!objects[i]) {
      KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
      return KPLAT_WAIT_FAILED;
    }
    anyNamed |= objects[i]->Kind() == ObjectKind::NamedMutex;
  }
  // Waiting for all of a list that names one object twice would take it
  // twice (a semaphore's count below zero, a mutex owned once too often):
  // refused, as on Windows. Copies of a handle name the same object.
  if (waitAll) {
    for (uint32_t i = 1; i < count; ++i)
      for (uint32_t j = 0; j < i; ++j)
        if (objects[i] == objects[j]) {
          KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
          return KPLAT_WAIT_FAILED;
        }
  }
  if (count == 1 && anyNamed) {
    lock.unlock();
    return WaitNamed(std::static_pointer_cast<NamedMutexObject>(objects[0]), milliseconds);
  }

  const uint32_t tid = KPlatGetCurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  Waiter *waiter = &t_waiter;
  waiter->waitsForAny = waitAll == 0;
  for (;;) {
    uint32_t result = TryObtain(objects, count, waitAll != 0, tid);
    if (result != KPLAT_NOT_YET) return result;
    if (milliseconds == 0) return KPLAT_WAIT_TIMEOUT;
    auto now = std::chrono::steady_clock::now();
    if (milliseconds != KPLAT_INFINITE && now >= deadline) return KPLAT_WAIT_TIMEOUT;

    waiter->granted = nullptr;
    for (uint32_t i = 0; i < count; ++i) objects[i]->AddWaiter(waiter);
    if (anyNamed) {
      auto until = now + KPLAT_NAMED_POLL;
      if (milliseconds != KPLAT_INFINITE) until = std::min(until, deadline);
      waiter->wake.wait_until(lock, until);
    } else if (milliseconds == KPLAT_INFINITE) {
      waiter->wake.wait(lock);
    } else {
      waiter->wake.wait_until(lock, deadline);
    }
    for (uint32_t i = 0; i < count; ++i) objects[i]->RemoveWaiter(waiter);
    // An event handed over while we slept is ours even if the time is up.
    if (Object *granted = waiter->granted) {
      waiter->granted = nullptr;
      for (uint32_t i = 0; i < count; ++i)
        if (objects[i].get() == granted) return Result(false, i);
    }
  }
}

// --- the try-enter function ---------------------------------------------------------------------

static char g_kernelModule;  // its address stands for the loaded module

void *KPlatLoadSystemModule(const char *name) {
  if (name && strcasecmp(name, "kernel32.dll") == 0) return &g_kernelModule;
  KPlatSetLastError(KPLAT_ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void *KPlatGetSystemProcAddress(void *module, const char *name) {
  if (module == &g_kernelModule && name && strcmp(name, "TryEnterCriticalSection") == 0)
    return reinterpret_cast<void *>(&KPlatTryEnterCriticalSection);
  KPlatSetLastError(KPLAT_ERROR_PROC_NOT_FOUND);
  return nullptr;
}

int KPlatFreeSystemModule(void *module) {
  if (module == &g_kernelModule) return 1;
  KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
  return 0;
}
