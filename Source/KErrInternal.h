// KErrInternal.h - the error module's shared state for the library's own
// diagnostics (log writers, crash handler): the two locks and the recorded
// exception.
#pragma once

#include <cstdint>

// Creates the error lock and the exception lock on first use.
void KErrEnsureLocks();
void KErrEnterErrorLock();
void KErrLeaveErrorLock();
void KErrEnterExceptionLock();
void KErrLeaveExceptionLock();

// The crash handler records the exception it reports, unless one is recorded
// already (the first crash wins); the display takes it (reads and clears it).
// Both under the exception lock.
void KErrRecordException(void *exceptionInfo);
void *KErrTakeRecordedException();

// Rewrites a run-time type name into "plain (decorated)" as the display
// shows it; returns 0 and leaves the output empty when the name is not a
// decorated type name.
int KErrRewriteTypeName(const char *location, char *out, uint32_t outSize);

#include <cstddef>
#include <cstring>

// Copies the text cut to the buffer (size > 0), always terminated; null
// copies as "".
inline void KErrCopyText(char *out, size_t size, const char *text) {
  if (size == 0) return;
  size_t length = text ? strlen(text) : 0;
  if (length >= size) length = size - 1;
  if (length) memcpy(out, text, length);
  out[length] = 0;
}

// --- the settings the error module reads ("Internal" key) -----------------------
typedef int (*KERR_SETTING_READER)(const char *key, const char *name, uint32_t flags, uint32_t *value);
// The registry's reader (KRegLoadValue), handed over by the start-up.
void KErrSetSettingReader(KERR_SETTING_READER reader);
// A number from the registry key "Internal"; 0 when the value is absent.
uint32_t KErrReadInternalSetting(const char *valueName);
// Start-up: reads "No Minidumps" once.
void KErrReadStartupSettings();
// The "No Minidumps" setting as read at start-up.
uint32_t KErrNoMinidumps();

// --- the writers' shared reentrancy counter ----------------------------------------
// A writer enters when it is the only one: nested or concurrent calls write
// nothing.
class KErrWriterGuard {
public:
  KErrWriterGuard();
  ~KErrWriterGuard();
  KErrWriterGuard(const KErrWriterGuard &) = delete;
  KErrWriterGuard &operator=(const KErrWriterGuard &) = delete;
  bool Entered() const { return m_entered; }

private:
  bool m_entered;
};

// --- the debug-help binding ----------------------------------------------------------
#include "KPlatDebugHelp.h"
struct KErrDebugHelp {
  KPLAT_PFN_STACKWALK StackWalk;
  KPLAT_PFN_FUNCTIONTABLEACCESS SymFunctionTableAccess;
  KPLAT_PFN_GETLINEFROMADDR SymGetLineFromAddr;
  KPLAT_PFN_GETMODULEBASE SymGetModuleBase;
  KPLAT_PFN_GETMODULEINFO SymGetModuleInfo;
  KPLAT_PFN_GETOPTIONS SymGetOptions;
  KPLAT_PFN_GETSYMFROMADDR SymGetSymFromAddr;
  KPLAT_PFN_INITIALIZE SymInitialize;
  KPLAT_PFN_CLEANUP SymCleanup;
  KPLAT_PFN_SETOPTIONS SymSetOptions;
  KPLAT_PFN_ENUMERATEMODULES SymEnumerateModules;
  KPLAT_PFN_ENUMERATESYMBOLS SymEnumerateSymbols;
  KPLAT_PFN_MINIDUMPWRITEDUMP MiniDumpWriteDump;  // optional
};
// The bound functions (valid after a successful KErrLoadDebugHelp).
const KErrDebugHelp &KErrDebugHelpFunctions();
void KErrEnterDebugHelpLock();
void KErrLeaveDebugHelpLock();
// Initialises the symbol handler with the deferred-load and line options
// added (plus `extraOptions`) and the executable's folder as search path.
int KErrInitializeSymbols(uint32_t extraOptions);
// "module", "symbol", displacement and the source of an address, as a frame
// line shows them; returns the failure bits (1 module, 2 source, 4 symbol).
struct KErrResolved {
  char module[256];
  char symbol[256];
  int64_t displacement;
  char source[260];
  uint32_t line;
};
uint32_t KErrResolveAddress(uint64_t address, KErrResolved *resolved);

// --- log files: the public handle is the platform's file -------------------------
#include "KPlatFile.h"
inline KPLAT_FILE KErrPlatformFile(void *file) { return reinterpret_cast<KPLAT_FILE>(file); }
inline void *KErrFileHandle(KPLAT_FILE file) { return reinterpret_cast<void *>(file); }

// --- the display's log step -------------------------------------------------------------
// The text-block writer: one write with the line-end rules of the logs.
void KErrWriteTextBlock(void *file, const char *text);
// Copies the log title into the buffer (128 bytes).
void KErrCopyLogTitle(char *buffer, uint32_t size);
