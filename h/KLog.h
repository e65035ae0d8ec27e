// KLog.h - developers' debug logs: buffered text files opened by name and
// written through numeric handles, with time stamps, indentation,
// provisional entries, hex dumps and an echo to the debugger output
// (option 5). Logs still open at the library's stop are closed and reported
// as leaked "HKLOG" handles.
#pragma once

#include <cstdarg>
#include <cstdint>

typedef uint32_t HKLOG;

// Creation flags.
#define KLOG_OPEN_NOW 0x1u  // open the file at creation, not at the first write
#define KLOG_NO_FILE  0x2u  // discard everything
#define KLOG_APPEND   0x4u  // append to an existing file instead of replacing it

// Creates the locks once; called first by the library's start sequence.
// Before it, every operation on a handle does nothing.
void KLogInitialize();
int KLogIsInitialized();
// Writes out and closes every log, reports each as a leak, and deletes the
// locks. Part of the library's stop sequence.
void KLogShutdown();

// 1 and the new handle (never 0); 0 and handle 0 on failure. A null or empty
// name or a null out pointer is error 87. A name without a folder goes into
// the log folder, or beside the executable.
int KLogCreate(const char *fileName, uint32_t flags, HKLOG *handle);
// Writes out the buffer, closes the file and forgets the handle.
void KLogClose(HKLOG handle);

// One entry: time stamp, indentation, the text and CR LF.
void KLogWrite(HKLOG handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
void KLogWriteV(HKLOG handle, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// An entry that the next provisional entry replaces; a regular entry or a
// write-out keeps it.
void KLogWriteProvisional(HKLOG handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A hex dump, 8 bytes a row.
void KLogDump(HKLOG handle, const void *data, uint32_t size);

void KLogFlush(HKLOG handle);
void KLogFlushAll();

// Set returns the previous indentation (0 for a handle that names no log);
// at most 128 blanks are used.
int32_t KLogSetIndent(HKLOG handle, int32_t indent);
int32_t KLogAddIndent(HKLOG handle, int32_t delta);
void KLogSetTimeStamps(HKLOG handle, int on);

// The folder for names without one (at most 259 characters; a separator is
// appended). An empty text clears it.
void KLogSetFolder(const char *folder);
void KLogGetFolder(char *buffer, uint32_t size);
