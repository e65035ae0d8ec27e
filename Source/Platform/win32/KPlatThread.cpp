// KPlatThread.cpp - Windows backend of threads and processes: the kernel's
// threads (created suspended when asked, through the C run-time so that its
// per-thread state is set up), priorities, and CreateProcessW.
//
// The layer's thread function has the C calling convention; a small start
// routine of the kernel's convention runs it.
#include "KPlatThread.h"

#include "KPlatBase.h"
#include "KPlatCrash.h"

#include <windows.h>

#include <process.h>

#include <memory>
#include <vector>

namespace {

struct ThreadStart {
  KPLAT_THREAD_PROC proc;
  void *argument;
};

unsigned __stdcall ThreadMain(void *raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
  KPlatCrashThreadEnter();
  uint32_t exitCode = start->proc(start->argument);
  KPlatCrashThreadLeave();
  return exitCode;
}

bool KnownPriority(int32_t priority) {
  switch (priority) {
    case KPLAT_THREAD_PRIORITY_IDLE:
    case KPLAT_THREAD_PRIORITY_LOWEST:
    case KPLAT_THREAD_PRIORITY_BELOW_NORMAL:
    case KPLAT_THREAD_PRIORITY_NORMAL:
    case KPLAT_THREAD_PRIORITY_ABOVE_NORMAL:
    case KPLAT_THREAD_PRIORITY_HIGHEST:
    case KPLAT_THREAD_PRIORITY_TIME_CRITICAL: return true;
    default: return false;
  }
}

int SetPriorityOf(HANDLE thread, int32_t priority) {
  if (!KnownPriority(priority)) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (SetThreadPriority(thread, priority)) return 1;
  // Without the right to raise a priority the request is ignored; a thread
  // that has already ended keeps what it had.
  DWORD error = GetLastError();
  if (error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_ACCESS_DENIED) return 1;
  if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return 1;
  return 0;
}

// The standard streams that the child may inherit: those that are real,
// inheritable handles, each once.
std::vector<HANDLE> InheritableStandardHandles() {
  std::vector<HANDLE> handles;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    DWORD flags = 0;
    if (!handle || handle == INVALID_HANDLE_VALUE || !GetHandleInformation(handle, &flags) ||
        !(flags & HANDLE_FLAG_INHERIT))
      continue;
    bool seen = false;
    for (HANDLE known : handles) seen |= known == handle;
    if (!seen) handles.push_back(handle);
  }
  return handles;
}

// The attribute list that limits what a child inherits to `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> &handles) {
    if (handles.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_storage.resize(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    m_list = list;
  }
  ~InheritList() {
    if (m_list) DeleteProcThreadAttributeList(m_list);
  }
  InheritList(const InheritList &) = delete;
  InheritList &operator=(const InheritList &) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return m_list; }

 private:
  std::vector<char> m_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

}  // namespace

// --- threads ------------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateThread(KPLAT_THREAD_PROC proc, void *argument, int suspended, uint32_t *threadId) {
  if (!proc) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{proc, argument});
  unsigned id = 0;
  uintptr_t thread = _beginthreadex(nullptr, 0, ThreadMain, start.get(), suspended ? CREATE_SUSPENDED : 0, &id);
  if (!thread) {
    // _beginthreadex leaves the kernel's code in place, or none for bad arguments.
    if (GetLastError() == 0) KPlatSetLastError(KPLAT_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  start.release();  // the thread owns it now
  if (threadId) *threadId = id;
  return reinterpret_cast<KPLAT_HANDLE>(thread);
}

uint32_t KPlatResumeThread(KPLAT_HANDLE thread) { return ResumeThread(thread); }

int KPlatGetExitCodeThread(KPLAT_HANDLE thread, uint32_t *exitCode) {
  DWORD code = 0;
  if (!exitCode) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!GetExitCodeThread(thread, &code)) return 0;
  *exitCode = code;
  return 1;
}

uint32_t KPlatGetThreadId(KPLAT_HANDLE thread) { return GetThreadId(thread); }

int32_t KPlatGetCurrentThreadPriority() {
  int priority = GetThreadPriority(GetCurrentThread());
  return priority == THREAD_PRIORITY_ERROR_RETURN ? KPLAT_THREAD_PRIORITY_ERROR_RETURN : priority;
}

int KPlatSetCurrentThreadPriority(int32_t priority) { return SetPriorityOf(GetCurrentThread(), priority); }

int KPlatSetThreadPriority(KPLAT_HANDLE thread, int32_t priority) { return SetPriorityOf(thread, priority); }

void KPlatYield() { Sleep(0); }

// --- processes ------------------------------------------------------------------------------

KPLAT_HANDLE KPlatCreateProcessW(const uint16_t *application, const uint16_t *commandLine, uint32_t *processId) {
  if (!application && !commandLine) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // CreateProcessW may write into the command line: it gets a copy.
  std::vector<wchar_t> line;
  if (commandLine)
    for (const uint16_t *p = commandLine;; ++p) {
      line.push_back(static_cast<wchar_t>(*p));
      if (!*p) break;
    }
  std::vector<HANDLE> inherited = InheritableStandardHandles();
  InheritList list(inherited);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = 0;
  BOOL inherit = FALSE;
  if (list.Get()) {
    startup.lpAttributeList = list.Get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    flags = EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(reinterpret_cast<const wchar_t *>(application), commandLine ? line.data() : nullptr, nullptr,
                      nullptr, inherit, flags, nullptr, nullptr, &startup.StartupInfo, &info)) {
    // A program in a folder that does not exist is as missing as any other.
    if (GetLastError() == ERROR_PATH_NOT_FOUND) KPlatSetLastError(KPLAT_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  CloseHandle(info.hThread);
  if (processId) *processId = info.dwProcessId;
  return info.hProcess;
}

// A console program has no message queue, and WaitForInputIdle fails for it
// at once; but once CreateProcessW has returned the child has executed its
// program, which is what the layer waits for. So a failure counts as ready
// for any real process handle, whether the child still runs or has ended.
uint32_t KPlatWaitForInputIdle(KPLAT_HANDLE process, uint32_t milliseconds) {
  DWORD result = WaitForInputIdle(process, milliseconds);
  if (result != WAIT_FAILED) return result;
  DWORD code = 0;
  return GetExitCodeProcess(process, &code) ? 0u : uint32_t{KPLAT_WAIT_FAILED};
}

int KPlatGetExitCodeProcess(KPLAT_HANDLE process, uint32_t *exitCode) {
  DWORD code = 0;
  if (!exitCode) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!GetExitCodeProcess(process, &code)) return 0;
  *exitCode = code;
  return 1;
}
