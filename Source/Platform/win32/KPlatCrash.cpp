// KPlatCrash.cpp - Windows backend of the top-level exception filter: the
// system's own SetUnhandledExceptionFilter, its EXCEPTION_RECORD and CONTEXT
// copied into the layer's records; guarded blocks on a vectored exception
// handler; room on the stack for a stack overflow to be reported.
//
// GCC has no __try / __except, so a guarded block is a jump buffer
// (__builtin_setjmp) that a vectored handler returns to: it sends the
// faulting thread on to a small function that jumps back, so the fault's
// dispatch ends normally before the jump.
#include "KPlatCrash.h"

#include "KPlatBase.h"
#include "KPlatCrashInternal.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<KPLAT_TOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::once_flag g_installOnce;

// What the minidump writer needs of the fault being reported: the system's
// own pointers behind the layer's.
std::mutex g_reportedLock;
const KPLAT_EXCEPTION_POINTERS *g_reportedLayer;
EXCEPTION_POINTERS *g_reportedSystem;

struct Guard {
  void *jump[5];  // __builtin_setjmp's buffer
  Guard *outer;
};
thread_local Guard *t_guard;
thread_local int t_filterDepth;

// The stack a thread keeps back for reporting its own overflow.
constexpr ULONG kOverflowReserve = 64 * 1024;

// The faults a guarded block swallows: errors (0xC...) and misaligned data,
// as the signals SIGSEGV, SIGBUS, SIGILL and SIGFPE are elsewhere. Debugger
// events and language exceptions pass.
bool IsFault(DWORD code) {
  return (code & 0xF0000000u) == 0xC0000000u || code == EXCEPTION_DATATYPE_MISALIGNMENT;
}

[[noreturn]] void ReturnToGuard() {
  Guard *guard = t_guard;
  t_guard = guard->outer;
  __builtin_longjmp(guard->jump, 1);
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS *pointers) {
  if (!t_guard || !IsFault(pointers->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT *context = pointers->ContextRecord;
  // Resume in ReturnToGuard below the faulting frame, with the stack aligned
  // as a call leaves it.
#if defined(_WIN64)
  context->Rsp = ((context->Rsp - 512) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&ReturnToGuard);
#else
  context->Esp = ((context->Esp - 512) & ~static_cast<DWORD>(15)) - 4;
  context->Eip = reinterpret_cast<DWORD>(&ReturnToGuard);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

void FillRecord(const EXCEPTION_RECORD &system, KPLAT_EXCEPTION_RECORD *record) {
  memset(record, 0, sizeof *record);
  record->ExceptionCode = system.ExceptionCode;
  record->ExceptionFlags = system.ExceptionFlags;
  record->ExceptionAddress = reinterpret_cast<uintptr_t>(system.ExceptionAddress);
  record->NumberParameters = system.NumberParameters < KPLAT_EXCEPTION_MAXIMUM_PARAMETERS
                                 ? system.NumberParameters
                                 : KPLAT_EXCEPTION_MAXIMUM_PARAMETERS;
  for (uint32_t i = 0; i < record->NumberParameters; ++i) record->ExceptionInformation[i] = system.ExceptionInformation[i];
  // No signal here; the fault address is the data address of an access
  // fault and the instruction for the others, as a signal's would be.
  bool access = system.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || system.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
  record->FaultAddress = access && system.NumberParameters >= 2 ? system.ExceptionInformation[1]
                                                                 : record->ExceptionAddress;
}

struct FilterCall {
  KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter;
  EXCEPTION_POINTERS *system;
  uint32_t threadId;
  int32_t result;
};

uint32_t RunFilter(void *raw) {
  FilterCall *call = static_cast<FilterCall *>(raw);
  KPLAT_EXCEPTION_RECORD record;
  KPLAT_CONTEXT context;
  FillRecord(*call->system->ExceptionRecord, &record);
  KPlatFillContext(call->system->ContextRecord, &context);
  KPLAT_EXCEPTION_POINTERS pointers{&record, &context, call->threadId};
  {
    std::lock_guard<std::mutex> guard(g_reportedLock);
    g_reportedLayer = &pointers;
    g_reportedSystem = call->system;
  }
  ++t_filterDepth;
  call->result = call->filter(&pointers);
  --t_filterDepth;
  {
    std::lock_guard<std::mutex> guard(g_reportedLock);
    g_reportedLayer = nullptr;
    g_reportedSystem = nullptr;
  }
  return 0;
}

LONG WINAPI TopLevelFilter(EXCEPTION_POINTERS *system) {
  KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load(std::memory_order_acquire);
  // A fault of the filter itself is not reported twice: the process dies.
  if (!filter || t_filterDepth > 0) return EXCEPTION_CONTINUE_SEARCH;
  DWORD savedError = GetLastError();
  FilterCall call{filter, system, GetCurrentThreadId(), KPLAT_EXCEPTION_CONTINUE_SEARCH};
  // An overflowed stack has only its reserve left: the report runs on a
  // thread of its own while this one waits.
  uint32_t ignored = 0;
  if (system->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW ||
      !KPlatRunWorkerThread(RunFilter, &call, &ignored))
    RunFilter(&call);
  SetLastError(savedError);
  if (call.result == KPLAT_EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
  if (call.result == KPLAT_EXCEPTION_EXECUTE_HANDLER) KPlatExitProcess(system->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

void Install() {
  std::call_once(g_installOnce, [] {
    AddVectoredExceptionHandler(1, GuardHandler);
    SetUnhandledExceptionFilter(TopLevelFilter);
  });
}

}  // namespace

void KPlatFillContext(const void *systemContext, KPLAT_CONTEXT *context) {
  const CONTEXT *c = static_cast<const CONTEXT *>(systemContext);
  memset(context, 0, sizeof *context);
#if defined(_WIN64)
  context->Rax = c->Rax;
  context->Rbx = c->Rbx;
  context->Rcx = c->Rcx;
  context->Rdx = c->Rdx;
  context->Rsi = c->Rsi;
  context->Rdi = c->Rdi;
  context->Rbp = c->Rbp;
  context->Rsp = c->Rsp;
  context->Rip = c->Rip;
  context->R8 = c->R8;
  context->R9 = c->R9;
  context->R10 = c->R10;
  context->R11 = c->R11;
  context->R12 = c->R12;
  context->R13 = c->R13;
  context->R14 = c->R14;
  context->R15 = c->R15;
#else
  // The 32-bit registers in the low halves; R8 to R15 do not exist.
  context->Rax = c->Eax;
  context->Rbx = c->Ebx;
  context->Rcx = c->Ecx;
  context->Rdx = c->Edx;
  context->Rsi = c->Esi;
  context->Rdi = c->Edi;
  context->Rbp = c->Ebp;
  context->Rsp = c->Esp;
  context->Rip = c->Eip;
#endif
  context->EFlags = c->EFlags;
  context->SegCs = static_cast<uint16_t>(c->SegCs);
  context->SegDs = static_cast<uint16_t>(c->SegDs);
  context->SegEs = static_cast<uint16_t>(c->SegEs);
  context->SegSs = static_cast<uint16_t>(c->SegSs);
  context->SegFs = static_cast<uint16_t>(c->SegFs);
  context->SegGs = static_cast<uint16_t>(c->SegGs);
}

EXCEPTION_POINTERS *KPlatSystemExceptionPointers(const KPLAT_EXCEPTION_POINTERS *pointers) {
  std::lock_guard<std::mutex> guard(g_reportedLock);
  return pointers && pointers == g_reportedLayer ? g_reportedSystem : nullptr;
}

KPLAT_TOP_LEVEL_EXCEPTION_FILTER KPlatSetUnhandledExceptionFilter(KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter) {
  if (filter) {
    KPlatCrashThreadEnter();
    Install();
  }
  return g_filter.exchange(filter, std::memory_order_acq_rel);
}

// The jump buffer lives in this frame, so this function must stay a frame
// of its own.
__attribute__((noinline)) int KPlatTryExcept(void (*body)(void *argument), void *argument) {
  if (!body) return 1;
  Install();
  Guard guard;
  guard.outer = t_guard;
  if (__builtin_setjmp(guard.jump) != 0) return 0;  // ReturnToGuard unlinked the guard
  t_guard = &guard;
  body(argument);
  t_guard = guard.outer;
  return 1;
}

void KPlatGuardedBreak() {
  // Without a debugger the breakpoint would be an unhandled exception.
  if (IsDebuggerPresent()) DebugBreak();
}

void KPlatCrashThreadEnter() {
  ULONG reserve = kOverflowReserve;
  SetThreadStackGuarantee(&reserve);
}

// The guarantee goes with the thread's stack.
void KPlatCrashThreadLeave() {}

__attribute__((noinline)) void KPlatGetCallerPosition(uint64_t *instruction, uint64_t *frame, uint64_t *stack) {
  // With frame pointers kept, this function's frame holds the caller's frame
  // pointer and, above it, the address the caller resumes at.
  uintptr_t *own = static_cast<uintptr_t *>(__builtin_frame_address(0));
  if (instruction) *instruction = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  if (frame) *frame = own[0];
  if (stack) *stack = reinterpret_cast<uintptr_t>(own + 2);
}

namespace {
struct WorkerStart {
  uint32_t (*proc)(void *);
  void *argument;
  uint32_t result;
};
DWORD WINAPI WorkerMain(void *raw) {
  WorkerStart *start = static_cast<WorkerStart *>(raw);
  start->result = start->proc(start->argument);
  return 0;
}
}  // namespace

int KPlatRunWorkerThread(uint32_t (*proc)(void *argument), void *argument, uint32_t *result) {
  if (!proc) return 0;
  // The whole stack is reserved up front: with the address space exhausted
  // the thread is not started at all.
  constexpr SIZE_T kWorkerStack = 8 * 1024 * 1024;
  WorkerStart start{proc, argument, 0};
  HANDLE thread = CreateThread(nullptr, kWorkerStack, WorkerMain, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return 0;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (result) *result = start.result;
  return 1;
}
