// KPlatCmdLine.h - what the command-line parser needs of the platform: the
// process's command line as one string, and a plain sequential read of the
// response files it names.
#pragma once

#include <cstddef>
#include <cstdint>

// The process's command line (GetCommandLineA). Where the platform hands the
// program separate arguments, they are joined with blanks into the line the
// same command typed on Windows would be: an argument that is empty or holds
// a blank, comma, semicolon, double quote, tab, LF, CR or 0x1A is put in
// double quotes, except that a switch with a value ("-name=two words") keeps
// its name outside and has only the value after "=" or ":" quoted, as one
// types it. The parser's tokenizer never copies a double quote into a token
// (it has no escape), so an argument's own double quotes are left out and the
// rest stays one token. The string is built once and lives as long as the
// process.
const char *KPlatGetCommandLine();

// An open response file; KPLAT_CMD_NO_FILE when none.
typedef intptr_t KPLAT_CMD_FILE;
#define KPLAT_CMD_NO_FILE ((KPLAT_CMD_FILE)-1)

// Opens an existing file for shared, sequential reading and stores its size.
// Fails with the thread's last error set (5 for a folder or anything that is
// not a plain file).
KPLAT_CMD_FILE KPlatCmdFileOpen(const char *path, uint64_t *size);
// Reads until `bytes` are read or the file ends; stores the count read.
// 0 with the thread's last error set when the read fails.
int KPlatCmdFileRead(KPLAT_CMD_FILE file, void *buffer, size_t bytes, size_t *read);
void KPlatCmdFileClose(KPLAT_CMD_FILE file);
// The identity of an open file (device and file number on Linux, volume
// serial and file index on Windows): two names of one file give the same.
// 0 with the thread's last error set when it cannot be had.
int KPlatCmdFileIdentity(KPLAT_CMD_FILE file, uint64_t *volume, uint64_t *index);
