// KPlatCrash.cpp - Linux backend of the top-level exception filter: signal
// handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE on an alternate stack, the
// signal turned into a Windows exception record, guarded blocks by
// sigsetjmp, and the per-thread alternate stacks.
//
// The handlers are installed with SA_NODEFER, so that a fault inside the
// filter reaches the handler again and the innermost guarded block of that
// thread takes it. A fault that nothing guards while the filter runs is not
// reported twice: the default action is restored and the process dies of it.
#include "KPlatCrash.h"

#include "KPlatBase.h"
#include "KPlatCrashInternal.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The filter and crash handler run on this stack: log writing and symbol
// look-ups need far more than a signal's usual few kilobytes. The pages are
// committed only as they are touched.
constexpr size_t kAltStackSize = 512 * 1024;

std::atomic<KPLAT_TOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
pthread_mutex_t g_installMutex = PTHREAD_MUTEX_INITIALIZER;
struct sigaction g_previous[kSignalCount];

struct Guard {
  sigjmp_buf jump;
  Guard *outer;
};
thread_local Guard *t_guard;
thread_local int t_filterDepth;
thread_local void *t_altStack;

int SignalIndex(int signal) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signal) return i;
  return -1;
}

void RestoreAction(int signal, bool useDefault) {
  int index = SignalIndex(signal);
  if (useDefault || index < 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  } else {
    sigaction(signal, &g_previous[index], nullptr);
  }
}

// Gives the fault back to whoever handled it before (or the default), so
// that it happens again as if no handler had been there. A fault the kernel
// raised repeats when its instruction runs again; one sent by a process is
// sent again.
void PassOn(int signal, siginfo_t *info, bool useDefault) {
  RestoreAction(signal, useDefault);
  if (info->si_code <= 0) raise(signal);
}

}  // namespace

void KPlatFillContext(const void *ucontext, KPLAT_CONTEXT *context) {
  const ucontext_t *uc = static_cast<const ucontext_t *>(ucontext);
  const greg_t *g = uc->uc_mcontext.gregs;
  context->Rax = static_cast<uint64_t>(g[REG_RAX]);
  context->Rbx = static_cast<uint64_t>(g[REG_RBX]);
  context->Rcx = static_cast<uint64_t>(g[REG_RCX]);
  context->Rdx = static_cast<uint64_t>(g[REG_RDX]);
  context->Rsi = static_cast<uint64_t>(g[REG_RSI]);
  context->Rdi = static_cast<uint64_t>(g[REG_RDI]);
  context->Rbp = static_cast<uint64_t>(g[REG_RBP]);
  context->Rsp = static_cast<uint64_t>(g[REG_RSP]);
  context->Rip = static_cast<uint64_t>(g[REG_RIP]);
  context->R8 = static_cast<uint64_t>(g[REG_R8]);
  context->R9 = static_cast<uint64_t>(g[REG_R9]);
  context->R10 = static_cast<uint64_t>(g[REG_R10]);
  context->R11 = static_cast<uint64_t>(g[REG_R11]);
  context->R12 = static_cast<uint64_t>(g[REG_R12]);
  context->R13 = static_cast<uint64_t>(g[REG_R13]);
  context->R14 = static_cast<uint64_t>(g[REG_R14]);
  context->R15 = static_cast<uint64_t>(g[REG_R15]);
  context->EFlags = static_cast<uint32_t>(g[REG_EFL]);
  // cs, gs, fs and (on current kernels) ss share one word.
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  context->SegCs = static_cast<uint16_t>(segments);
  context->SegGs = static_cast<uint16_t>(segments >> 16);
  context->SegFs = static_cast<uint16_t>(segments >> 32);
  context->SegSs = static_cast<uint16_t>(segments >> 48);
  context->SegDs = 0;
  context->SegEs = 0;
}

namespace {

// A fault just below the stack pointer is the stack running into its end:
// the guard page under a thread's stack, or the limit of the main stack.
bool LooksLikeStackOverflow(uint64_t faultAddress, uint64_t stackPointer) {
  constexpr uint64_t kReach = 64 * 1024;
  return faultAddress + kReach >= stackPointer && faultAddress < stackPointer + 4096;
}

void FillRecord(int signal, const siginfo_t *info, const ucontext_t *uc, KPLAT_EXCEPTION_RECORD *record) {
  memset(record, 0, sizeof *record);
  const greg_t *g = uc->uc_mcontext.gregs;
  uint64_t fault = reinterpret_cast<uint64_t>(info->si_addr);
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  record->Signal = signal;
  record->SignalCode = info->si_code;
  record->FaultAddress = fault;
  record->ExceptionAddress = rip;
  // The page-fault error code says whether the access was a write.
  bool isWrite = g[REG_TRAPNO] == 14 && (g[REG_ERR] & 2) != 0;
  switch (signal) {
  case SIGSEGV:
    record->ExceptionCode = LooksLikeStackOverflow(fault, static_cast<uint64_t>(g[REG_RSP]))
                                ? KPLAT_EXCEPTION_STACK_OVERFLOW
                                : KPLAT_EXCEPTION_ACCESS_VIOLATION;
    record->NumberParameters = 2;
    record->ExceptionInformation[0] = isWrite ? 1 : 0;
    record->ExceptionInformation[1] = fault;
    break;
  case SIGBUS:
    if (info->si_code == BUS_ADRALN) {
      record->ExceptionCode = KPLAT_EXCEPTION_DATATYPE_MISALIGNMENT;
    } else {
      record->ExceptionCode = KPLAT_EXCEPTION_IN_PAGE_ERROR;
      record->NumberParameters = 3;
      record->ExceptionInformation[0] = isWrite ? 1 : 0;
      record->ExceptionInformation[1] = fault;
      record->ExceptionInformation[2] = 0xC000009Cu;  // STATUS_DEVICE_DATA_ERROR
    }
    break;
  case SIGILL:
    record->ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                ? KPLAT_EXCEPTION_PRIV_INSTRUCTION
                                : KPLAT_EXCEPTION_ILLEGAL_INSTRUCTION;
    break;
  case SIGFPE:
    switch (info->si_code) {
    case FPE_INTDIV: record->ExceptionCode = KPLAT_EXCEPTION_INT_DIVIDE_BY_ZERO; break;
    case FPE_INTOVF: record->ExceptionCode = KPLAT_EXCEPTION_INT_OVERFLOW; break;
    case FPE_FLTDIV: record->ExceptionCode = KPLAT_EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
    case FPE_FLTOVF: record->ExceptionCode = KPLAT_EXCEPTION_FLT_OVERFLOW; break;
    case FPE_FLTUND: record->ExceptionCode = KPLAT_EXCEPTION_FLT_UNDERFLOW; break;
    case FPE_FLTRES: record->ExceptionCode = KPLAT_EXCEPTION_FLT_INEXACT_RESULT; break;
    case FPE_FLTSUB: record->ExceptionCode = 0xC000008Cu; break;  // ARRAY_BOUNDS_EXCEEDED
    default: record->ExceptionCode = KPLAT_EXCEPTION_FLT_INVALID_OPERATION; break;
    }
    break;
  default:
    record->ExceptionCode = KPLAT_EXCEPTION_ACCESS_VIOLATION;
    break;
  }
}

void CrashSignal(int signal, siginfo_t *info, void *raw) {
  if (t_guard) {
    Guard *guard = t_guard;
    t_guard = guard->outer;
    siglongjmp(guard->jump, 1);
  }
  KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire);
  if (!filter) {
    PassOn(signal, info, false);
    return;
  }
  if (t_filterDepth > 0) {
    // A fault of the filter itself that it did not guard.
    PassOn(signal, info, true);
    return;
  }
  int savedErrno = errno;
  const ucontext_t *uc = static_cast<const ucontext_t *>(raw);
  KPLAT_EXCEPTION_RECORD record;
  KPLAT_CONTEXT context;
  FillRecord(signal, info, uc, &record);
  KPlatFillContext(uc, &context);
  KPLAT_EXCEPTION_POINTERS pointers{&record, &context, KPlatGetCurrentThreadId()};
  ++t_filterDepth;
  int32_t result = filter(&pointers);
  --t_filterDepth;
  errno = savedErrno;
  if (result == KPLAT_EXCEPTION_CONTINUE_EXECUTION) return;
  if (result == KPLAT_EXCEPTION_EXECUTE_HANDLER) KPlatExitProcess(record.ExceptionCode);
  PassOn(signal, info, true);
}

void InstallHandlers() {
  if (g_installed.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&g_installMutex);
  if (!g_installed.load(std::memory_order_relaxed)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = CrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_installMutex);
}

}  // namespace

KPLAT_TOP_LEVEL_EXCEPTION_FILTER KPlatSetUnhandledExceptionFilter(KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter) {
  if (filter) {
    KPlatCrashThreadEnter();
    InstallHandlers();
  }
  return g_filter.exchange(filter, std::memory_order_acq_rel);
}

int KPlatTryExcept(void (*body)(void *argument), void *argument) {
  if (!body) return 1;
  InstallHandlers();
  Guard guard;
  guard.outer = t_guard;
  if (sigsetjmp(guard.jump, 1) != 0) return 0;  // the handler unlinked the guard
  t_guard = &guard;
  body(argument);
  t_guard = guard.outer;
  return 1;
}

void KPlatGuardedBreak() {
  // Without a debugger SIGTRAP would end the process: the trap is only
  // raised where somebody catches it.
  if (KPlatIsDebuggerPresent()) raise(SIGTRAP);
}

void KPlatCrashThreadEnter() {
  if (t_altStack) return;
  void *stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t alternate;
  memset(&alternate, 0, sizeof alternate);
  alternate.ss_sp = stack;
  alternate.ss_size = kAltStackSize;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(stack, kAltStackSize);
    return;
  }
  t_altStack = stack;
}

void KPlatCrashThreadLeave() {
  if (!t_altStack) return;
  stack_t disable;
  memset(&disable, 0, sizeof disable);
  disable.ss_flags = SS_DISABLE;
  sigaltstack(&disable, nullptr);
  munmap(t_altStack, kAltStackSize);
  t_altStack = nullptr;
}

__attribute__((noinline)) void KPlatGetCallerPosition(uint64_t *instruction, uint64_t *frame, uint64_t *stack) {
  // With frame pointers kept, this function's frame holds the caller's frame
  // pointer and, above it, the address the caller resumes at.
  uint64_t *own = static_cast<uint64_t *>(__builtin_frame_address(0));
  if (instruction) *instruction = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  if (frame) *frame = own[0];
  if (stack) *stack = reinterpret_cast<uint64_t>(own) + 16;
}

namespace {
struct WorkerStart {
  uint32_t (*proc)(void *);
  void *argument;
  uint32_t result;
};
void *WorkerMain(void *raw) {
  WorkerStart *start = static_cast<WorkerStart *>(raw);
  start->result = start->proc(start->argument);
  return nullptr;
}
}  // namespace

int KPlatRunWorkerThread(uint32_t (*proc)(void *argument), void *argument, uint32_t *result) {
  if (!proc) return 0;
  // The stack (the size of a default thread's) is mapped first: when the
  // address space is exhausted (a common reason for the report) the thread is
  // not started at all, rather than failing half-way inside the thread
  // library or a sanitizer's.
  constexpr size_t kWorkerStack = 8 * 1024 * 1024;
  void *stack = mmap(nullptr, kWorkerStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return 0;
  WorkerStart start{proc, argument, 0};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, kWorkerStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, WorkerMain, &start);
  pthread_attr_destroy(&attributes);
  if (rc == 0) pthread_join(thread, nullptr);
  munmap(stack, kWorkerStack);
  if (rc != 0) return 0;
  if (result) *result = start.result;
  return 1;
}
