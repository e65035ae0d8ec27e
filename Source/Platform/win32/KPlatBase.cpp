// KPlatBase.cpp - Windows backend of the base services: last error, debugger
// output, process identity, time and system information, straight from
// kernel32, and the executable's own string table.
#include "KPlatBase.h"

#include "KPlatResourceTables.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// --- last error ---------------------------------------------------------------

uint32_t KPlatGetLastError() { return GetLastError(); }
void KPlatSetLastError(uint32_t code) { SetLastError(code); }

// Reads errno as it stands, so call it straight after the failing C call, before another one can
// change it.
uint32_t KPlatSetLastErrorFromErrno() {
  uint32_t code = KPlatErrnoToWin(errno);
  SetLastError(code);
  return code;
}

// --- debugger -----------------------------------------------------------------
//
// A test's capturing sink takes every text; otherwise it goes to the
// debugger (OutputDebugString is silent without one) and, when
// KILN_DEBUG_OUTPUT says so, to standard error or a file as well.

static std::mutex g_debugMutex;
// Sink and context change together under g_debugMutex, so a sink is never called with another
// sink's context.
static KPLAT_DEBUG_SINK g_debugSink;
static void *g_debugContext;

// A null sink brings back the normal output. Since the sink runs under the same mutex, the old one
// is no longer running once this returns and its context can be released.
void KPlatSetDebugOutputSink(KPLAT_DEBUG_SINK sink, void *context) {
  std::lock_guard<std::mutex> guard(g_debugMutex);
  g_debugSink = sink;
  g_debugContext = context;
}

// WriteFile may take only part of the text, so the rest is offered again. A failure or a write of
// 0 bytes ends the loop, which could otherwise spin forever; the remaining text is dropped
// silently.
static void WriteAll(HANDLE file, const char *text) {
  DWORD length = static_cast<DWORD>(strlen(text));
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(file, text, length, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

void KPlatOutputDebugString(const char *text) {
  if (!text) return;
  // The calls below can change the last error. Restoring it lets a caller trace between a failing
  // call and its KPlatGetLastError.
  DWORD savedError = GetLastError();
  std::lock_guard<std::mutex> guard(g_debugMutex);
  if (g_debugSink) {
    // Called with g_debugMutex held, which is not recursive: a sink must not output debug text or
    // change the sink itself.
    g_debugSink(g_debugContext, text);
  } else {
    OutputDebugStringA(text);
    const char *target = getenv("KILN_DEBUG_OUTPUT");
    if (target && strcmp(target, "stderr") == 0) {
      WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
    } else if (target && *target) {
      // Append access alone puts each write at the end of the file, and the sharing flags let
      // others read or write it meanwhile. The file is opened and closed for every text; if it
      // can't be opened, the text has still gone to the debugger.
      HANDLE file = CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        WriteAll(file, text);
        CloseHandle(file);
      }
    }
  }
  SetLastError(savedError);
}

int KPlatIsDebuggerPresent() { return IsDebuggerPresent() ? 1 : 0; }
void KPlatDebugBreak() { DebugBreak(); }

// --- process ------------------------------------------------------------------

void KPlatExitProcess(uint32_t exitCode) {
  // ExitProcess does not go through the C runtime's exit, so buffered stdio output is written out
  // first.
  fflush(nullptr);
  ExitProcess(exitCode);
}

uint32_t KPlatGetCurrentProcessId() { return GetCurrentProcessId(); }
uint32_t KPlatGetCurrentThreadId() { return GetCurrentThreadId(); }

// Returns the length without the terminator. With size 10, a longer path is cut to 9 characters,
// returns 9 and sets ERROR_INSUFFICIENT_BUFFER; a path of exactly 9 characters fits and returns 9
// too.
uint32_t KPlatGetModuleFileName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD length = GetModuleFileNameA(nullptr, buffer, size);
  if (length == 0) {
    buffer[0] = 0;
    return 0;
  }
  // A cut name fills the buffer; older systems leave it unterminated.
  if (length >= size) {
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size - 1;
  }
  return length;
}

int KPlatIsNtFamily() { return 1; }

// --- time -----------------------------------------------------------------------

uint32_t KPlatGetTickCount() { return GetTickCount(); }

void KPlatGetLocalTime(KPLAT_SYSTEMTIME *time) {
  if (!time) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  time->wYear = now.wYear;
  time->wMonth = now.wMonth;
  time->wDayOfWeek = now.wDayOfWeek;
  time->wDay = now.wDay;
  time->wHour = now.wHour;
  time->wMinute = now.wMinute;
  time->wSecond = now.wSecond;
  time->wMilliseconds = now.wMilliseconds;
}

void KPlatSleep(uint32_t milliseconds) { Sleep(milliseconds); }

// --- system and memory information ----------------------------------------------

void KPlatGetSystemInfo(KPLAT_SYSTEM_INFO *info) {
  if (!info) return;
  // Fields not assigned below read as 0.
  memset(info, 0, sizeof *info);
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // In the Windows structure dwOemId shares its storage with the architecture and a reserved word;
  // only the architecture is taken over here.
  info->dwOemId = si.wProcessorArchitecture;
  info->dwPageSize = si.dwPageSize;
  info->lpMinimumApplicationAddress = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  info->lpMaximumApplicationAddress = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  info->dwActiveProcessorMask = si.dwActiveProcessorMask;
  info->dwNumberOfProcessors = si.dwNumberOfProcessors;
  info->dwProcessorType = si.dwProcessorType;
  info->dwAllocationGranularity = si.dwAllocationGranularity;
  info->wProcessorLevel = si.wProcessorLevel;
  info->wProcessorRevision = si.wProcessorRevision;
}

void KPlatGlobalMemoryStatus(KPLAT_MEMORYSTATUS *status) {
  if (!status) return;
  memset(status, 0, sizeof *status);
  MEMORYSTATUSEX ms;
  // GlobalMemoryStatusEx fails unless the length is set beforehand. On failure the caller gets the
  // zeroed structure, with no other sign.
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return;
  status->dwMemoryLoad = ms.dwMemoryLoad;
  status->dwTotalPhys = ms.ullTotalPhys;
  status->dwAvailPhys = ms.ullAvailPhys;
  status->dwTotalPageFile = ms.ullTotalPageFile;
  status->dwAvailPageFile = ms.ullAvailPageFile;
  status->dwTotalVirtual = ms.ullTotalVirtual;
  status->dwAvailVirtual = ms.ullAvailVirtual;
}

// --- the executable's string table -------------------------------------------------

int KPlatLoadImageString(uint32_t id, char *buffer, int size) {
  DWORD savedError = GetLastError();
  // The null module name means the executable, even when this code is linked into a DLL.
  // LoadStringA cuts a string that is too long and terminates it.
  int copied = LoadStringA(GetModuleHandleA(nullptr), id, buffer, size);
  SetLastError(savedError);
  // A missing string gives 0, and the last error is left as it was, so the return value is the
  // only sign of it.
  return copied > 0 ? copied : 0;
}
