// KPlatDiag.h - the few file calls and names the error and debug logs need:
// creating and writing a file, creating a folder, asking whether a path is a
// folder, and the user's and the computer's names.
//
// File handles are the platform's: KPLAT_DIAG_INVALID_FILE when a file could
// not be opened.
#pragma once

#include <cstdint>

typedef void *KPLAT_DIAG_FILE;
#define KPLAT_DIAG_INVALID_FILE (reinterpret_cast<KPLAT_DIAG_FILE>(static_cast<intptr_t>(-1)))

// CreateFile for writing, sharing read and write, normal attributes: with
// `append` open or create the file and move to its end (OPEN_ALWAYS),
// otherwise create it, replacing any file of that name (CREATE_ALWAYS).
// The invalid handle on failure (last error set).
KPLAT_DIAG_FILE KPlatDiagCreateFile(const char *path, int append);
// WriteFile: 1 when every byte was written.
int KPlatDiagWriteFile(KPLAT_DIAG_FILE file, const void *data, uint32_t size);
// FlushFileBuffers.
int KPlatDiagFlushFile(KPLAT_DIAG_FILE file);
int KPlatDiagCloseFile(KPLAT_DIAG_FILE file);
// CreateDirectory: 0 with last error 183 when the path exists, 5 when
// access is denied, 3 when the parent is missing.
int KPlatDiagCreateDirectory(const char *path);
// 1 when the path names an existing folder.
int KPlatDiagIsDirectory(const char *path);

// GetUserName / GetComputerName: the name cut to size - 1 characters; 0 when
// it cannot be read.
int KPlatDiagGetUserName(char *buffer, uint32_t size);
int KPlatDiagGetComputerName(char *buffer, uint32_t size);
