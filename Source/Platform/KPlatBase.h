// KPlatBase.h - the platform services every module leans on: the thread's last
// error as a Windows code, debugger output, time, process identity, system and
// memory information and the executable's string resources.
//
// Modules include this instead of any operating-system header. The functions
// speak the system's own terms (Windows error codes, SYSTEMTIME fields, the
// SYSTEM_INFO layout) so that a Windows backend is a thin pass-through.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Windows error codes the layer itself produces -------------------------
enum : uint32_t {
  KPLAT_ERROR_SUCCESS = 0,
  KPLAT_ERROR_INVALID_FUNCTION = 1,
  KPLAT_ERROR_FILE_NOT_FOUND = 2,
  KPLAT_ERROR_PATH_NOT_FOUND = 3,
  KPLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
  KPLAT_ERROR_ACCESS_DENIED = 5,
  KPLAT_ERROR_INVALID_HANDLE = 6,
  KPLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
  KPLAT_ERROR_OUTOFMEMORY = 14,
  KPLAT_ERROR_NOT_READY = 21,
  KPLAT_ERROR_WRITE_PROTECT = 19,
  KPLAT_ERROR_SHARING_VIOLATION = 32,
  KPLAT_ERROR_LOCK_VIOLATION = 33,
  KPLAT_ERROR_NO_MORE_FILES = 18,
  KPLAT_ERROR_HANDLE_EOF = 38,
  KPLAT_ERROR_NOT_SUPPORTED = 50,
  KPLAT_ERROR_FILE_EXISTS = 80,
  KPLAT_ERROR_INVALID_PARAMETER = 87,
  KPLAT_ERROR_BROKEN_PIPE = 109,
  KPLAT_ERROR_BUFFER_OVERFLOW = 111,
  KPLAT_ERROR_DISK_FULL = 112,
  KPLAT_ERROR_CALL_NOT_IMPLEMENTED = 120,
  KPLAT_ERROR_INSUFFICIENT_BUFFER = 122,
  KPLAT_ERROR_INVALID_NAME = 123,
  KPLAT_ERROR_MOD_NOT_FOUND = 126,
  KPLAT_ERROR_PROC_NOT_FOUND = 127,
  KPLAT_ERROR_NEGATIVE_SEEK = 131,
  KPLAT_ERROR_DIR_NOT_EMPTY = 145,
  KPLAT_ERROR_BUSY = 170,
  KPLAT_ERROR_ALREADY_EXISTS = 183,
  KPLAT_ERROR_FILENAME_EXCED_RANGE = 206,
  KPLAT_WAIT_TIMEOUT = 258,
  KPLAT_ERROR_NO_MORE_ITEMS = 259,
  KPLAT_ERROR_DIRECTORY = 267,
  KPLAT_ERROR_NOT_OWNER = 288,
  KPLAT_ERROR_TOO_MANY_POSTS = 298,
  KPLAT_ERROR_INVALID_ADDRESS = 487,
  KPLAT_ERROR_ARITHMETIC_OVERFLOW = 534,
  KPLAT_ERROR_IO_PENDING = 997,
  KPLAT_ERROR_NOACCESS = 998,
  KPLAT_ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
  KPLAT_ERROR_TIMEOUT = 1460,
  KPLAT_ERROR_INVALID_DATA = 13,
  KPLAT_ERROR_CONNECTION_REFUSED = 1225,
};

// The calling thread's platform last error (GetLastError / SetLastError).
uint32_t KPlatGetLastError();
void KPlatSetLastError(uint32_t code);
// Maps an errno value to the Windows code the layer reports for it.
uint32_t KPlatErrnoToWin(int err);
// Stores KPlatErrnoToWin(errno) as the thread's last error and returns it.
// For backends only: module code never reads errno.
uint32_t KPlatSetLastErrorFromErrno();

// --- debugger ---------------------------------------------------------------
// The process-wide debug-output sink (OutputDebugString). Silent unless a
// debugger is attached or KILN_DEBUG_OUTPUT names "stderr" or a file.
void KPlatOutputDebugString(const char *text);
// Tests install a capturing sink; a null sink restores the default. The sink
// is called with the whole text of each OutputDebugString call.
typedef void (*KPLAT_DEBUG_SINK)(void *context, const char *text);
void KPlatSetDebugOutputSink(KPLAT_DEBUG_SINK sink, void *context);
int KPlatIsDebuggerPresent();
void KPlatDebugBreak();

// --- process ----------------------------------------------------------------
// Ends the process at once with the exit code (ExitProcess): stdio is flushed,
// static destructors do not run.
[[noreturn]] void KPlatExitProcess(uint32_t exitCode);
uint32_t KPlatGetCurrentProcessId();
uint32_t KPlatGetCurrentThreadId();
// Full path of the running executable; returns its length, 0 on failure. The
// result is cut to size - 1 characters and always terminated (size > 0).
uint32_t KPlatGetModuleFileName(char *buffer, uint32_t size);
// The platform family: 1 for the NT family, which is every system we run on.
int KPlatIsNtFamily();

// --- time -------------------------------------------------------------------
// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t KPlatGetTickCount();
struct KPLAT_SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void KPlatGetLocalTime(KPLAT_SYSTEMTIME *time);
void KPlatSleep(uint32_t milliseconds);

// --- system and memory information -----------------------------------------
// SYSTEM_INFO with pointer-sized fields widened to 64 bits.
// The addresses are the process's real limits; the mask and the count are
// the system's processors on line, whatever this process may run on.
struct KPLAT_SYSTEM_INFO {
  uint32_t dwOemId;                  // low half: processor architecture (9 = x86-64)
  uint32_t dwPageSize;
  uint64_t lpMinimumApplicationAddress;
  uint64_t lpMaximumApplicationAddress;
  uint64_t dwActiveProcessorMask;
  uint32_t dwNumberOfProcessors;
  uint32_t dwProcessorType;          // 8664 on x86-64
  uint32_t dwAllocationGranularity;
  uint16_t wProcessorLevel;          // CPU family
  uint16_t wProcessorRevision;       // model << 8 | stepping
};
void KPlatGetSystemInfo(KPLAT_SYSTEM_INFO *info);
// MEMORYSTATUS with every size widened to 64 bits.
struct KPLAT_MEMORYSTATUS {
  uint32_t dwMemoryLoad;             // percent of physical memory in use
  uint64_t dwTotalPhys, dwAvailPhys;
  uint64_t dwTotalPageFile, dwAvailPageFile;   // memory plus page files (swap), and what is free of it
  uint64_t dwTotalVirtual, dwAvailVirtual;     // the user address space
};
void KPlatGlobalMemoryStatus(KPLAT_MEMORYSTATUS *status);

// --- resources of the executable -------------------------------------------
// The string table the executable links in. A program registers its table
// once (usually from a static initialiser in its resource file); tests
// register their own. Registering replaces the previous table; null clears.
// One string of the table. The public KILN_STRING_RESOURCE (KResource.h)
// has the same layout and is handed down as this record.
struct KPLAT_STRING_RESOURCE {
  uint32_t id;
  const char *text;
};
void KPlatRegisterStringTable(const KPLAT_STRING_RESOURCE *table, size_t count);
// LoadString: copies string `id` into the buffer (cut to size - 1, always
// terminated when size > 0) and returns the characters copied, 0 when the
// table has no such string (last error 1814).
int KPlatLoadString(uint32_t id, char *buffer, int size);
