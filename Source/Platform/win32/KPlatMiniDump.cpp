// KPlatMiniDump.cpp - the layer's MiniDumpWriteDump over dbghelp's own: the
// fault's records become the system's EXCEPTION_POINTERS again (the very
// ones the filter was handed, while its call runs), the comment streams
// dbghelp's user streams.
#include "KPlatDebugHelpInternal.h"

#include "KPlatCrashInternal.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstring>

namespace kplatdbg {

namespace {

decltype(&::MiniDumpWriteDump) g_write;

// Records for a fault the filter did not see (a dump asked for with
// records the program made itself).
void Rebuild(const KPLAT_EXCEPTION_POINTERS &layer, EXCEPTION_RECORD *record, CONTEXT *context) {
  // Zeroing both first gives every field that is not copied a defined value, such as the null link
  // to a nested exception record.
  memset(record, 0, sizeof *record);
  memset(context, 0, sizeof *context);
  if (const KPLAT_EXCEPTION_RECORD *from = layer.ExceptionRecord) {
    record->ExceptionCode = from->ExceptionCode;
    record->ExceptionFlags = from->ExceptionFlags;
    record->ExceptionAddress = reinterpret_cast<void *>(static_cast<uintptr_t>(from->ExceptionAddress));
    // Clamped to the 15 slots of the system's array: a count of 20 is stored as 15, and the loop
    // below copies no more than that.
    record->NumberParameters = from->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS ? from->NumberParameters
                                                                                      : EXCEPTION_MAXIMUM_PARAMETERS;
    for (DWORD i = 0; i < record->NumberParameters; ++i)
      record->ExceptionInformation[i] = static_cast<ULONG_PTR>(from->ExceptionInformation[i]);
  }
  // Tells the reader of the context which register groups to take from it. It is set even without
  // a context record, and the registers then stay zero.
  context->ContextFlags = CONTEXT_FULL;
  if (const KPLAT_CONTEXT *from = layer.ContextRecord) {
#if defined(_WIN64)
    context->Rax = from->Rax, context->Rbx = from->Rbx, context->Rcx = from->Rcx, context->Rdx = from->Rdx;
    context->Rsi = from->Rsi, context->Rdi = from->Rdi, context->Rbp = from->Rbp, context->Rsp = from->Rsp;
    context->Rip = from->Rip, context->R8 = from->R8, context->R9 = from->R9, context->R10 = from->R10;
    context->R11 = from->R11, context->R12 = from->R12, context->R13 = from->R13, context->R14 = from->R14;
    context->R15 = from->R15;
#else
    // The layer's record uses the 64-bit register names on both targets; a 32-bit build keeps the
    // low half of each.
    context->Eax = static_cast<DWORD>(from->Rax), context->Ebx = static_cast<DWORD>(from->Rbx);
    context->Ecx = static_cast<DWORD>(from->Rcx), context->Edx = static_cast<DWORD>(from->Rdx);
    context->Esi = static_cast<DWORD>(from->Rsi), context->Edi = static_cast<DWORD>(from->Rdi);
    context->Ebp = static_cast<DWORD>(from->Rbp), context->Esp = static_cast<DWORD>(from->Rsp);
    context->Eip = static_cast<DWORD>(from->Rip);
#endif
    context->EFlags = from->EFlags;
    context->SegCs = from->SegCs, context->SegDs = from->SegDs, context->SegEs = from->SegEs;
    context->SegSs = from->SegSs, context->SegFs = from->SegFs, context->SegGs = from->SegGs;
  }
}

}  // namespace

// Once bound, the pointer is kept and later modules are ignored. A failed lookup is not
// remembered, so the next call with a module tries again.
bool MiniDumpAvailable(HMODULE dbghelp) {
  if (!g_write && dbghelp)
    g_write = reinterpret_cast<decltype(&::MiniDumpWriteDump)>(
        reinterpret_cast<void *>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  return g_write != nullptr;
}

// MiniDumpAvailable must have succeeded before this call, as nothing here binds the pointer. The
// callback argument is ignored.
int MiniDumpWriteDump(void *process, uint32_t processId, KPLAT_FILE file, uint32_t dumpType,
                      const KPLAT_MINIDUMP_EXCEPTION_INFORMATION *exception,
                      const KPLAT_MINIDUMP_USER_STREAM_INFORMATION *userStreams, const void *) {
  if (!g_write) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  EXCEPTION_RECORD record;
  CONTEXT context;
  // Points at the two locals above, which hold nothing until Rebuild fills them. They live in this
  // frame and so outlast the write.
  EXCEPTION_POINTERS rebuilt{&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION fault{};
  if (exception && exception->ExceptionPointers) {
    // The system's own records are preferred because they are complete; Rebuild can only restore
    // the fields the layer carries.
    EXCEPTION_POINTERS *system = KPlatSystemExceptionPointers(exception->ExceptionPointers);
    if (!system) {
      Rebuild(*exception->ExceptionPointers, &record, &context);
      system = &rebuilt;
    }
    fault.ThreadId = exception->ThreadId;
    fault.ExceptionPointers = system;
    // The pointers are addresses in the calling process, even when the dump is of another one.
    fault.ClientPointers = FALSE;
  }
  MINIDUMP_USER_STREAM streams[64];
  MINIDUMP_USER_STREAM_INFORMATION user{0, streams};
  if (userStreams && userStreams->UserStreamArray) {
    // The count doubles as the next free slot. With 70 streams the first 64 are written and the
    // rest are dropped without an error.
    for (uint32_t i = 0; i < userStreams->UserStreamCount && user.UserStreamCount < 64; ++i) {
      const KPLAT_MINIDUMP_USER_STREAM &from = userStreams->UserStreamArray[i];
      MINIDUMP_USER_STREAM &to = streams[user.UserStreamCount++];
      to.Type = from.Type;
      to.BufferSize = from.BufferSize;
      // Only the pointer is taken, so the caller's buffers must stay valid until the write
      // returns. The cast is there because the system's field is not const.
      to.Buffer = const_cast<void *>(from.Buffer);
    }
  }
  // A null process stands for the current one, but processId is passed on as given and must match.
  HANDLE target = process ? static_cast<HANDLE>(process) : GetCurrentProcess();
  return g_write(target, processId, reinterpret_cast<HANDLE>(file), static_cast<MINIDUMP_TYPE>(dumpType),
                 exception && exception->ExceptionPointers ? &fault : nullptr, &user, nullptr)
             ? 1
             : 0;
}

}  // namespace kplatdbg
