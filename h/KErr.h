// KErr.h - error codes, the last error, debugger output, the error display,
// error and crash logs with stack traces and mini-dumps, and the crash
// handler.
#pragma once

#include <cstdarg>
#include <cstdint>

// The library's own codes: severity bit set, facility 0x510.
#define KERR_ASSERTION_FAILURE      0x85100000u
#define KERR_CMD_INVALID_ARGUMENT   0x85100065u
#define KERR_NOT_ARCHIVE            0x8510006Cu
#define KERR_CMD_SYNTAX             0x8510006Du
#define KERR_AUDIO_DISK_FILE        0x8510006Fu
#define KERR_AUDIO_NO_DEVICE        0x85100071u
#define KERR_AUDIO_NO_STREAM        0x85100072u
#define KERR_VERSION_MISMATCH       0x85100079u
#define KERR_MEMORY_ALREADY_FREED   0x8510007Au
#define KERR_MEMORY_CORRUPT         0x8510007Bu
#define KERR_MEMORY_INVALID_BLOCK   0x8510007Cu
#define KERR_MEMORY_NOT_INITIALIZED 0x8510007Du
#define KERR_MEMORY_NEVER_RELEASED  0x8510007Eu
#define KERR_HANDLE_NEVER_RELEASED  0x8510007Fu
#define KERR_ACCESS_OUT_OF_BOUNDS   0x85100080u
#define KERR_FILE_CORRUPT           0x85100083u
#define KERR_FATAL_EXCEPTION        0x85100084u
#define KERR_FATAL_CONDITION        0x85100086u

// Windows codes the library reports by name.
#define KERR_WIN_NOT_ENOUGH_MEMORY  8u
#define KERR_WIN_INVALID_PARAMETER  87u

// Source-tag line numbers that say what the tag's name is.
#define KERR_LINE_FUNCTION  (-1)
#define KERR_LINE_OBJECT    (-2)
#define KERR_LINE_HANDLE    (-3)
#define KERR_LINE_FILE      (-4)
#define KERR_LINE_EXCEPTION (-5)

// --- last error ---------------------------------------------------------------
// Stores the code as the module-wide last error and as the calling thread's
// platform last error.
void KErrSetLastError(uint32_t code);
uint32_t KErrGetLastError();

// --- debugger output ----------------------------------------------------------
// Formats at most 4095 characters and sends them to the debugger output.
void KErrDebugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- texts and names ----------------------------------------------------------
// Text n (0-19) of the display text table; a string resource 0x5100 + n of the
// executable overrides it. Returns a shared static buffer when overridden.
const char *KErrText(uint32_t n);
// The name text of a library code ("Not Archive"), or "" for any other code.
const char *KErrCodeName(uint32_t code);
// The message text of a code from the registered message sources; 1 if found,
// else 0 and an empty buffer. A null buffer or size 0 is error 87.
int KErrCodeToText(uint32_t code, char *buffer, uint32_t bufferSize);
int KErrAddMessageSource(uint16_t facility, void *module, void *reserved);

// --- the error display ----------------------------------------------------------
// Handler callback: non-zero lets the next handler (and the message box) see
// the error, zero stops the questioning.
typedef int (*KERR_HANDLER_PROC)(uint32_t code, const char *errorText, const char *location,
                                 int32_t line, const char *extraText);

// Shows a serious error: writes the error log and the mini-dump ("Crash"
// ones for a crash the crash handler reports), asks the handlers, then the
// user in a message box, and keeps running, breaks into the debugger or ends
// the process with the exit code. Returns 1 when the program is to go on, 0
// when the display was suppressed or already running, or after a termination
// that did not end the process.
int KErrDisplay(uint32_t code, const char *location, int32_t line, const char *extraText,
                int recoverable, uint32_t exitCode);
int KErrDisplayFormatted(uint32_t code, const char *location, int32_t line, int recoverable,
                         uint32_t exitCode, const char *format, ...) __attribute__((format(printf, 6, 7)));
// Records the location a following KErrFatal on this thread reports.
void KErrSetFatalLocation(const char *location, int32_t line);
[[noreturn]] void KErrFatal(uint32_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void KErrFatalCondition(const char *format, ...) __attribute__((format(printf, 1, 2)));

int KErrAddHandler(KERR_HANDLER_PROC callback);
int KErrRemoveHandler(KERR_HANDLER_PROC callback);
void KErrSuppress(int flag);
int KErrIsDisplaying();

// --- resource-leak reports and the debug-help check ----------------------------
// Reports a resource that was never released ("%s (%s)" with the detail when
// it is given): to the debugger output when option 1 is set (the library's
// start-up sets it), else through the error display. Nothing is reported
// unless the setting "Debug Memory" in the key "Internal" is non-zero.
void KErrReportLeak(const char *typeName, const char *detail);
void KErrReportLeakSimple(const char *typeName);
// 1 when the debug-help library can be loaded; otherwise, when `prompt` is
// set, asks the user (Cancel ends the process with exit code 1) and returns 0.
int KErrCheckDebugHelp(int prompt);

// --- error and crash log files ----------------------------------------------------
// Log files are platform file handles; KERR_INVALID_FILE when none was opened.
typedef void *KERR_FILE;
#define KERR_INVALID_FILE (reinterpret_cast<KERR_FILE>(static_cast<intptr_t>(-1)))

// The local time a log is named and stamped with (SYSTEMTIME's fields).
struct KERR_SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// A line sink: formats one line like printf and emits it.
typedef void (*KERR_LINE_SINK)(void *context, const char *format, ...);
// Fills the buffer (of `size` bytes, empty on entry) with text for every log.
typedef void (*KERR_LOG_TITLE_CALLBACK)(char *buffer, uint32_t size);

// The log title (at most 127 characters) heads every text log and goes into
// every mini-dump.
void KErrSetLogTitle(const char *title);
void KErrSetLogTitleCallback(KERR_LOG_TITLE_CALLBACK callback);
// Copies the path of the newest text log (cut to the buffer) and returns 1;
// 0 and the buffer untouched when no log was written.
int KErrGetLastLogPath(char *buffer, uint32_t size);
// Installs the crash handler as the process's top-level exception filter;
// returns the filter installed before (null when none).
void *KErrInstallCrashHandler();

// Creates the "Errors" folder beside the executable (or falls back to the
// executable's folder), builds "YYYY-MM-DD HH.MM.SS <kind>.<extension>" in
// the path buffer and creates the file. A null kind gives " Log"; a null time
// reads the current local time. Returns the open file or KERR_INVALID_FILE.
KERR_FILE KErrOpenLogFile(const char *kind, const char *extension, char *path, uint32_t pathSize,
                          const KERR_SYSTEMTIME *time);
// Writes the header block, the report text and the title callback's text into
// a new text log and returns it open (the caller appends and closes it), or
// KERR_INVALID_FILE.
KERR_FILE KErrWriteErrorLog(const char *kind, const char *text, const KERR_SYSTEMTIME *time);
// The line writer of every log (a KERR_LINE_SINK with the file as context):
// at most 2045 characters and CR LF.
void KErrWriteLogLine(void *file, const char *format, ...);
// Closes a log file opened by the functions above.
void KErrCloseLogFile(KERR_FILE file);
// The exception's name ("ACCESS_VIOLATION"), cut to the buffer; 1 when the
// code has a name, 0 for "unknown exception".
int KErrExceptionName(uint32_t code, char *buffer, uint32_t size);

// --- stack walks and dumps -------------------------------------------------------------
// Header flags.
#define KERR_HEADER_DEFAULT  0x01u
#define KERR_HEADER_TITLE    0x02u
#define KERR_HEADER_EXE      0x04u
#define KERR_HEADER_TIME     0x08u
#define KERR_HEADER_COMPUTER 0x10u
#define KERR_HEADER_USER     0x20u
// Section flags.
#define KERR_SECTION_DEFAULT      0x00000001u
#define KERR_SECTION_REGISTERS    0x00010000u
#define KERR_SECTION_DBGHELP      0x00020000u
#define KERR_SECTION_PARAMETERS   0x00040000u
#define KERR_SECTION_MANUAL       0x00080000u
#define KERR_SECTION_CODE         0x00100000u
#define KERR_SECTION_STACK        0x00200000u
#define KERR_SECTION_MODULES      0x00400000u
#define KERR_SECTION_SYMBOLS      0x00800000u
#define KERR_SECTION_VERBOSE      0x80000000u

void KErrWriteHeaderBlock(uint32_t flags, KERR_LINE_SINK sink, void *context, const char *title,
                          const KERR_SYSTEMTIME *time);
// `processorContext` is the platform's processor context of a crash, or null
// to start from the caller.
void KErrWriteSections(uint32_t flags, KERR_LINE_SINK sink, void *context, uint32_t skip,
                       const void *processorContext);
// Writes a mini-dump of the process into the file, with the platform's
// exception information of a crash (or null) and up to 16 comment streams.
// Non-zero when the dump was written.
int KErrWriteMiniDump(KERR_FILE file, const void *exceptionInformation, uint32_t commentCount,
                      const char *const *comments);
int KErrMiniDumpAvailable();
// The debug-help binding: Load adds a reference either way and returns 1
// when the library is bound; Release drops one.
int KErrLoadDebugHelp();
void KErrReleaseDebugHelp();
// Opens (1) or closes (0) a symbol context for the two calls below.
int KErrSymOpen(int open);
// Stores up to *count return addresses of the caller's stack (after `skip`
// frames) and sets *count; 0 when no symbol context can be opened.
int KErrCaptureStack(uintptr_t *addresses, uint32_t *count, uint32_t skip);
// "module symbol+displacement file(line)" for each address, 256 bytes each;
// 0 when no symbol context can be opened.
int KErrAddressesToText(const uintptr_t *addresses, uint32_t count, char (*texts)[256]);

// The exit code the library ends the process with at its final stop (0 unless
// a fatal error recorded another).
uint32_t KErrGetExitCode();
void KErrSetExitCode(uint32_t exitCode);

// Stops the error module: frees the handlers and message sources and deletes
// the two locks. Part of the library's stop sequence.
int KErrShutdown();
