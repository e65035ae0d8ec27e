// KPlatCrash.h - unhandled exceptions: the process's top-level exception
// filter, the exception record and processor context it is handed, guarded
// blocks that swallow a fault, and the per-thread alternate stack that lets a
// stack overflow be reported at all.
//
// The codes, records and filter results are Windows': a fault arrives as an
// EXCEPTION_POINTERS-like pair whatever the platform calls it, so the error
// module's crash handler is written once.
#pragma once

#include <cstddef>
#include <cstdint>

// --- exception codes ---------------------------------------------------------
enum : uint32_t {
  KPLAT_EXCEPTION_GUARD_PAGE = 0x80000001u,
  KPLAT_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u,
  KPLAT_EXCEPTION_BREAKPOINT = 0x80000003u,
  KPLAT_EXCEPTION_SINGLE_STEP = 0x80000004u,
  KPLAT_EXCEPTION_ACCESS_VIOLATION = 0xC0000005u,
  KPLAT_EXCEPTION_IN_PAGE_ERROR = 0xC0000006u,
  KPLAT_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du,
  KPLAT_EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du,
  KPLAT_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
  KPLAT_EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu,
  KPLAT_EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u,
  KPLAT_EXCEPTION_FLT_OVERFLOW = 0xC0000091u,
  KPLAT_EXCEPTION_FLT_UNDERFLOW = 0xC0000093u,
  KPLAT_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u,
  KPLAT_EXCEPTION_INT_OVERFLOW = 0xC0000095u,
  KPLAT_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u,
  KPLAT_EXCEPTION_STACK_OVERFLOW = 0xC00000FDu,
};

// Filter results.
enum : int32_t {
  KPLAT_EXCEPTION_CONTINUE_EXECUTION = -1,
  KPLAT_EXCEPTION_CONTINUE_SEARCH = 0,
  KPLAT_EXCEPTION_EXECUTE_HANDLER = 1,
};

#define KPLAT_EXCEPTION_MAXIMUM_PARAMETERS 15

// The x86-64 registers of a thread (CONTEXT's integer, control and segment
// parts).
struct KPLAT_CONTEXT {
  uint64_t Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp, Rsp, Rip;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint32_t EFlags;
  uint16_t SegCs, SegDs, SegEs, SegSs, SegFs, SegGs;
};

// EXCEPTION_RECORD, with what the platform itself reported kept beside it:
// the signal, its code and the fault address (tools that read a dump of this
// platform expect the signal, not the Windows code).
struct KPLAT_EXCEPTION_RECORD {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionAddress;  // the faulting instruction
  uint32_t NumberParameters;
  uint64_t ExceptionInformation[KPLAT_EXCEPTION_MAXIMUM_PARAMETERS];
  int32_t Signal;
  int32_t SignalCode;
  uint64_t FaultAddress;
};

struct KPLAT_EXCEPTION_POINTERS {
  KPLAT_EXCEPTION_RECORD *ExceptionRecord;
  KPLAT_CONTEXT *ContextRecord;
  uint32_t ThreadId;  // the thread that faulted
};

typedef int32_t (*KPLAT_TOP_LEVEL_EXCEPTION_FILTER)(KPLAT_EXCEPTION_POINTERS *pointers);

// SetUnhandledExceptionFilter: the filter sees every access violation, bus
// error, illegal instruction and arithmetic fault of any thread that no
// guarded block catches, including a stack overflow on the main thread and
// on every thread the platform layer starts. Returns the previous filter.
// A result of CONTINUE_SEARCH gives the fault its default treatment (the
// process dies of the same signal), CONTINUE_EXECUTION resumes the faulting
// instruction and EXECUTE_HANDLER ends the process with the exception code.
// A null filter uninstalls.
KPLAT_TOP_LEVEL_EXCEPTION_FILTER KPlatSetUnhandledExceptionFilter(KPLAT_TOP_LEVEL_EXCEPTION_FILTER filter);

// A guarded block (__try / __except(1)): runs body(argument) and returns 1
// when it finished, 0 when it faulted; the fault is swallowed and the body
// abandoned where it was. Blocks nest.
int KPlatTryExcept(void (*body)(void *argument), void *argument);

// A breakpoint trap that a debugger catches; without one it is swallowed
// and the caller goes on.
void KPlatGuardedBreak();

// Gives the calling thread an alternate signal stack, so that a stack
// overflow can still be reported on it; Leave frees it. The main thread gets
// one when a filter is installed, platform threads at their start.
void KPlatCrashThreadEnter();
void KPlatCrashThreadLeave();

// The caller's own instruction, frame and stack pointers.
void KPlatGetCallerPosition(uint64_t *instruction, uint64_t *frame, uint64_t *stack);

// Runs proc(argument) on a new thread and waits for it without time-out;
// 1 with the thread's result in *result, 0 when no thread can be started.
int KPlatRunWorkerThread(uint32_t (*proc)(void *argument), void *argument, uint32_t *result);
