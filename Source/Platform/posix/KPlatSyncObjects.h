// KPlatSyncObjects.h - the object model behind the Linux backend's handles,
// shared by the synchronisation objects and by threads and processes.
//
// One process-wide mutex guards the state of every local object and the
// handle table. A waiting thread registers its own condition variable with
// each object it waits for; an object whose state changes wakes the threads
// registered with it, and they re-check under the mutex (an event instead
// hands itself over, see Waiter). Named mutexes live in
// shared memory and are only ever tried under the mutex, never waited for.
#pragma once

#include "KPlatSync.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kplat {

enum class ObjectKind { Event, Semaphore, Mutex, NamedMutex, Thread, Process };

class Object;

// A waiting thread. An event hands itself to the waiters that wait for any
// one object at the moment it is set (`granted`), so who is released is
// settled at Set time, as on Windows: a Reset or another thread's wait that
// gets the mutex first cannot take the release back.
struct Waiter {
  std::condition_variable wake;
  bool waitsForAny = false;
  Object *granted = nullptr;
};

class Object {
public:
  explicit Object(ObjectKind kind) : m_kind(kind) {}
  virtual ~Object() = default;
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  ObjectKind Kind() const { return m_kind; }
  // Under the sync mutex: whether a wait by thread `tid` would succeed now.
  virtual bool Ready(uint32_t tid) = 0;
  // Under the sync mutex, after Ready: consumes what the wait obtains.
  // Returns true when the object was abandoned by its previous owner.
  virtual bool Obtain(uint32_t /*tid*/) { return false; }

  void AddWaiter(Waiter *waiter) { m_waiters.push_back(waiter); }
  void RemoveWaiter(Waiter *waiter);
  // Under the sync mutex: wakes every registered waiter to re-check.
  void WakeWaiters();
  // Under the sync mutex: hands the object to every waiter for any one
  // object not yet released (all) or to the longest waiting one; returns
  // whether any was given it. Waiters for all objects are only woken.
  bool GrantWaiters(bool all);

private:
  ObjectKind m_kind;
  std::vector<Waiter *> m_waiters;
};

// Threads and processes: signalled once they have ended.
class EndableObject : public Object {
public:
  using Object::Object;
  bool Ready(uint32_t) override { return ended; }
  bool ended = false;
  uint32_t exitCode = KPLAT_STILL_ACTIVE;
};

class ThreadObject : public EndableObject {
public:
  ThreadObject() : EndableObject(ObjectKind::Thread) {}
  uint32_t threadId = 0;
  bool idKnown = false;
  uint32_t suspendCount = 0;
  std::condition_variable gate;   // the start gate and the id hand-over
};

class ProcessObject : public EndableObject {
public:
  ProcessObject() : EndableObject(ObjectKind::Process) {}
  ~ProcessObject() override;
  int pid = 0;
  int execPipe = -1;      // read end of the close-on-exec pipe, -1 once seen closed
  bool executed = false;
};

// The mutex that guards every local object and the handle table.
std::mutex &SyncMutex();

// Under the sync mutex.
KPLAT_HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(KPLAT_HANDLE handle);

// Releases, as abandoned, the local mutexes the calling thread still owns.
// Thread ends call it before the thread's handle is signalled.
void AbandonOwnedMutexes();

} // namespace kplat
