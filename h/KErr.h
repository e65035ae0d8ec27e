// KErr.h - error codes, the last error, debugger output and the error display.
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

// Shows a serious error. Returns 1 when the program is to go on, 0 when the
// display was suppressed or already running, or after a termination that did
// not end the process.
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

// The exit code the library ends the process with at its final stop (0 unless
// a fatal error recorded another).
uint32_t KErrGetExitCode();
void KErrSetExitCode(uint32_t exitCode);

// Stops the error module: frees the handlers and message sources and deletes
// the two locks.
int KErrShutdown();
