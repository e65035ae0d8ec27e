// KPlatThread.cpp - Linux backend of threads and processes.
//
// A thread is a detached pthread behind a start gate: it reports its kernel
// thread id, then waits under the sync mutex until its suspend count is 0.
// Its handle's object is signalled after the thread function has returned
// and the local mutexes it still owned have been abandoned.
//
// A process is started with posix_spawn, which returns once the child has
// executed its program (or reports why it could not). The child gets the
// write end of a pipe and closes it on its way to the program (it keeps no
// descriptor but the standard streams), so the read end sees end-of-file once
// the child is running: that is what waiting for input means here.
// A reaper thread waits for the child's exit and signals its handle.
#include "KPlatThread.h"

#include "KPlatBase.h"
#include "KPlatCrash.h"
#include "KPlatSyncObjects.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace kplat;

namespace {

struct ThreadStart {
  std::shared_ptr<ThreadObject> object;
  KPLAT_THREAD_PROC proc;
  void *argument;
};

void *ThreadMain(void *raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
  std::shared_ptr<ThreadObject> self = std::move(start->object);
  {
    std::unique_lock<std::mutex> lock(SyncMutex());
    self->threadId = KPlatGetCurrentThreadId();
    self->idKnown = true;
    self->gate.notify_all();
    self->gate.wait(lock, [&] { return self->suspendCount == 0; });
  }
  // An alternate signal stack, so that a stack overflow on this thread can
  // still be reported.
  KPlatCrashThreadEnter();
  uint32_t exitCode = start->proc(start->argument);
  KPlatCrashThreadLeave();
  AbandonOwnedMutexes();
  std::lock_guard<std::mutex> guard(SyncMutex());
  self->exitCode = exitCode;
  self->ended = true;
  self->WakeWaiters();
  return nullptr;
}

std::shared_ptr<ThreadObject> FindThread(KPLAT_HANDLE handle) {
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object || object->Kind() != ObjectKind::Thread) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<ThreadObject>(object);
}

// --- priorities ---------------------------------------------------------------------
//
// Windows priorities map onto the nice values of the thread's own
// scheduling entity; reading maps back to the nearest priority.

struct PriorityLevel {
  int32_t priority;
  int nice;
};
constexpr PriorityLevel KPLAT_PRIORITY_LEVELS[] = {
    {KPLAT_THREAD_PRIORITY_IDLE, 19},         {KPLAT_THREAD_PRIORITY_LOWEST, 10},
    {KPLAT_THREAD_PRIORITY_BELOW_NORMAL, 5},  {KPLAT_THREAD_PRIORITY_NORMAL, 0},
    {KPLAT_THREAD_PRIORITY_ABOVE_NORMAL, -5}, {KPLAT_THREAD_PRIORITY_HIGHEST, -10},
    {KPLAT_THREAD_PRIORITY_TIME_CRITICAL, -20},
};

bool NiceFor(int32_t priority, int *nice) {
  for (const PriorityLevel &level : KPLAT_PRIORITY_LEVELS)
    if (level.priority == priority) {
      *nice = level.nice;
      return true;
    }
  return false;
}

int32_t PriorityFor(int nice) {
  int32_t best = KPLAT_THREAD_PRIORITY_NORMAL;
  int bestDistance = INT_MAX;
  for (const PriorityLevel &level : KPLAT_PRIORITY_LEVELS) {
    int distance = nice > level.nice ? nice - level.nice : level.nice - nice;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = level.priority;
    }
  }
  return best;
}

int SetPriorityOf(uint32_t tid, int32_t priority) {
  int nice;
  if (!NiceFor(priority, &nice)) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return 1;
  // Without the right to raise a priority the request is ignored.
  if (errno == EACCES || errno == EPERM) return 1;
  KPlatSetLastErrorFromErrno();
  return 0;
}

// --- command lines ---------------------------------------------------------------------

std::string ToUtf8(const uint16_t *text) {
  std::string out;
  if (!text) return out;
  for (const uint16_t *p = text; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Splits a command line as Windows programs do: blanks separate arguments
// outside double quotes; 2n backslashes before a quote give n and the quote
// opens or closes, 2n + 1 give n and a literal quote; "" inside quotes is a
// literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string &line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') ++slashes, ++i;
        if (i < line.size() && line[i] == '"') {
          argument.append(slashes / 2, '\\');
          if (slashes % 2) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

void ReapProcess(const std::shared_ptr<ProcessObject> &process) {
  int status = 0;
  while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
  }
  uint32_t exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                            : 0u;
  std::lock_guard<std::mutex> guard(SyncMutex());
  process->exitCode = exitCode;
  process->ended = true;
  process->WakeWaiters();
}

void *ReaperMain(void *raw) {
  std::unique_ptr<std::shared_ptr<ProcessObject>> process(static_cast<std::shared_ptr<ProcessObject> *>(raw));
  ReapProcess(*process);
  return nullptr;
}

// A detached thread per child waits for its end.
bool StartReaper(const std::shared_ptr<ProcessObject> &process) {
  auto held = std::make_unique<std::shared_ptr<ProcessObject>>(process);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, ReaperMain, held.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return false;
  held.release();  // the reaper owns it now
  return true;
}

} // namespace

kplat::ProcessObject::~ProcessObject() {
  if (execPipe >= 0) close(execPipe);
}

// --- threads ------------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateThread(KPLAT_THREAD_PROC proc, void *argument, int suspended, uint32_t *threadId) {
  if (!proc) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->suspendCount = suspended ? 1 : 0;
  auto start = std::make_unique<ThreadStart>(ThreadStart{object, proc, argument});

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, ThreadMain, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    errno = rc;
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  start.release();  // the thread owns it now

  std::unique_lock<std::mutex> lock(SyncMutex());
  object->gate.wait(lock, [&] { return object->idKnown; });
  if (threadId) *threadId = object->threadId;
  return InsertHandle(object);
}

uint32_t KPlatResumeThread(KPLAT_HANDLE handle) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread) return 0xFFFFFFFFu;
  uint32_t previous = thread->suspendCount;
  if (previous > 0 && --thread->suspendCount == 0) thread->gate.notify_all();
  return previous;
}

int KPlatGetExitCodeThread(KPLAT_HANDLE handle, uint32_t *exitCode) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  if (!thread || !exitCode) return 0;
  *exitCode = thread->exitCode;
  return 1;
}

uint32_t KPlatGetThreadId(KPLAT_HANDLE handle) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<ThreadObject> thread = FindThread(handle);
  return thread ? thread->threadId : 0;
}

int32_t KPlatGetCurrentThreadPriority() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(KPlatGetCurrentThreadId()));
  if (nice == -1 && errno != 0) {
    KPlatSetLastErrorFromErrno();
    return KPLAT_THREAD_PRIORITY_ERROR_RETURN;
  }
  return PriorityFor(nice);
}

int KPlatSetCurrentThreadPriority(int32_t priority) { return SetPriorityOf(KPlatGetCurrentThreadId(), priority); }

int KPlatSetThreadPriority(KPLAT_HANDLE handle, int32_t priority) {
  uint32_t tid;
  {
    std::lock_guard<std::mutex> guard(SyncMutex());
    std::shared_ptr<ThreadObject> thread = FindThread(handle);
    if (!thread) return 0;
    if (thread->ended) return 1;
    tid = thread->threadId;
  }
  return SetPriorityOf(tid, priority);
}

void KPlatYield() { sched_yield(); }

// --- processes ------------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateProcessW(const uint16_t *application, const uint16_t *commandLine, uint32_t *processId) {
  std::string program = ToUtf8(application);
  std::vector<std::string> arguments = SplitCommandLine(ToUtf8(commandLine));
  if (arguments.empty() && !program.empty()) arguments.push_back(program);
  if (arguments.empty()) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  // The child inherits no descriptor but the standard streams, whether or
  // not the one who opened it asked for close-on-exec.
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  if (rc == 0)
    rc = program.empty() ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                         : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(execPipe[1]);
  if (rc != 0) {
    close(execPipe[0]);
    errno = rc;
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }

  auto process = std::make_shared<ProcessObject>();
  process->pid = pid;
  process->execPipe = execPipe[0];
  if (!StartReaper(process)) {
    // Without a reaper its handle could never be signalled: the start fails.
    kill(pid, SIGKILL);
    ReapProcess(process);
    KPlatSetLastError(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (processId) *processId = static_cast<uint32_t>(pid);
  std::lock_guard<std::mutex> guard(SyncMutex());
  return InsertHandle(std::move(process));
}

uint32_t KPlatWaitForInputIdle(KPLAT_HANDLE handle, uint32_t milliseconds) {
  // Holding the object keeps its pipe open while we wait outside the lock.
  std::shared_ptr<Object> object;
  int fd;
  {
    std::lock_guard<std::mutex> guard(SyncMutex());
    object = FindHandle(handle);
    if (!object || object->Kind() != ObjectKind::Process) {
      KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
      return KPLAT_WAIT_FAILED;
    }
    auto *process = static_cast<ProcessObject *>(object.get());
    if (process->executed) return 0;
    fd = process->execPipe;
  }
  pollfd entry = {fd, POLLIN, 0};
  int timeout = milliseconds == KPLAT_INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX));
  int rc;
  while ((rc = poll(&entry, 1, timeout)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return KPLAT_WAIT_TIMEOUT;
  if (rc < 0) {
    KPlatSetLastErrorFromErrno();
    return KPLAT_WAIT_FAILED;
  }
  char byte;
  if (read(fd, &byte, 1) != 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_FUNCTION);
    return KPLAT_WAIT_FAILED;
  }
  std::lock_guard<std::mutex> guard(SyncMutex());
  static_cast<ProcessObject *>(object.get())->executed = true;
  return 0;
}

int KPlatGetExitCodeProcess(KPLAT_HANDLE handle, uint32_t *exitCode) {
  std::lock_guard<std::mutex> guard(SyncMutex());
  std::shared_ptr<Object> object = FindHandle(handle);
  if (!object || object->Kind() != ObjectKind::Process || !exitCode) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  *exitCode = static_cast<ProcessObject *>(object.get())->exitCode;
  return 1;
}
