// KPlatFile.h - files and folders: CreateFile with its access, share,
// disposition and flag words, transfers at the file pointer or at an offset,
// sizes, attributes, times, folder creation and the disk's sector size.
//
// The calls keep CreateFile's vocabulary so that a Windows backend passes
// them straight through. Results follow the platform: non-zero on success,
// 0 (or KPLAT_INVALID_FILE, or 0xFFFFFFFF for attribute queries) on failure
// with the Windows code in the thread's last error (KPlatGetLastError).
#pragma once

#include <cstddef>
#include <cstdint>

// An open file. KPLAT_INVALID_FILE (INVALID_HANDLE_VALUE) is never a file.
typedef uintptr_t KPLAT_FILE;
#define KPLAT_INVALID_FILE (~static_cast<KPLAT_FILE>(0))

// --- access -------------------------------------------------------------------
#define KPLAT_GENERIC_READ   0x80000000u
#define KPLAT_GENERIC_WRITE  0x40000000u
#define KPLAT_FILE_APPEND_DATA 0x00000004u  // every write goes to the end

// --- share modes (advisory on Linux: the backend accepts and ignores them) ---
#define KPLAT_FILE_SHARE_READ   0x00000001u
#define KPLAT_FILE_SHARE_WRITE  0x00000002u
#define KPLAT_FILE_SHARE_DELETE 0x00000004u

// --- creation dispositions ----------------------------------------------------
#define KPLAT_CREATE_NEW        1u  // fails with 80 when the file exists
#define KPLAT_CREATE_ALWAYS     2u  // truncates; last error 183 when it existed
#define KPLAT_OPEN_EXISTING     3u  // fails with 2 when it does not exist
#define KPLAT_OPEN_ALWAYS       4u  // creates; last error 183 when it existed
#define KPLAT_TRUNCATE_EXISTING 5u  // needs write access

// --- attributes and flags -----------------------------------------------------
#define KPLAT_FILE_ATTRIBUTE_READONLY  0x00000001u
#define KPLAT_FILE_ATTRIBUTE_HIDDEN    0x00000002u
#define KPLAT_FILE_ATTRIBUTE_SYSTEM    0x00000004u
#define KPLAT_FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define KPLAT_FILE_ATTRIBUTE_ARCHIVE   0x00000020u
#define KPLAT_FILE_ATTRIBUTE_NORMAL    0x00000080u
#define KPLAT_INVALID_FILE_ATTRIBUTES  0xFFFFFFFFu

#define KPLAT_FILE_FLAG_WRITE_THROUGH   0x80000000u  // O_DSYNC
#define KPLAT_FILE_FLAG_NO_BUFFERING    0x20000000u  // O_DIRECT where the file system takes it
#define KPLAT_FILE_FLAG_RANDOM_ACCESS   0x10000000u  // a hint
#define KPLAT_FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u  // a hint
#define KPLAT_FILE_FLAG_DELETE_ON_CLOSE 0x04000000u  // the name goes at once on Linux

// --- file pointer origins -------------------------------------------------------
#define KPLAT_FILE_BEGIN   0u
#define KPLAT_FILE_CURRENT 1u
#define KPLAT_FILE_END     2u

// Opens or creates a file (CreateFileA). A folder cannot be opened (5).
// With KPLAT_FILE_FLAG_NO_BUFFERING the file is opened for direct transfers;
// where the file system refuses them it is opened plainly instead, and
// KPlatIsFileUnbuffered tells which. Returns KPLAT_INVALID_FILE on failure.
KPLAT_FILE KPlatCreateFile(const char *path, uint32_t access, uint32_t shareMode,
                           uint32_t disposition, uint32_t flagsAndAttributes);
// The same for a NUL-terminated UTF-16 path (CreateFileW). A path that is not
// valid UTF-16 fails with 123.
KPLAT_FILE KPlatCreateFileW(const uint16_t *path, uint32_t access, uint32_t shareMode,
                            uint32_t disposition, uint32_t flagsAndAttributes);
// Non-zero when the open file bypasses the system's cache, so that transfers
// must use sector-aligned buffers, counts and offsets.
int KPlatIsFileUnbuffered(KPLAT_FILE file);
// Closes the file (CloseHandle). Fails with 6 for KPLAT_INVALID_FILE.
int KPlatCloseFile(KPLAT_FILE file);

// Transfers at the file pointer, which advances by the bytes moved (ReadFile,
// WriteFile). A read reaching the end of the file succeeds with fewer bytes,
// 0 at the end; a write fails unless every byte was written (with the bytes
// written so far in *bytesWritten). The out-pointers may be null.
int KPlatReadFile(KPLAT_FILE file, void *buffer, uint32_t count, uint32_t *bytesRead);
int KPlatWriteFile(KPLAT_FILE file, const void *buffer, uint32_t count, uint32_t *bytesWritten);
// Transfers at a 64-bit offset (ReadFile / WriteFile with an offset). Where
// the file pointer is afterwards is undefined: the Windows backend moves it,
// the Linux one does not.
int KPlatReadFileAt(KPLAT_FILE file, void *buffer, uint32_t count, uint64_t offset,
                    uint32_t *bytesRead);
int KPlatWriteFileAt(KPLAT_FILE file, const void *buffer, uint32_t count, uint64_t offset,
                     uint32_t *bytesWritten);
// Moves the file pointer (SetFilePointerEx) and stores the new position when
// newPosition is not null. A position below 0 fails with 131.
int KPlatSetFilePointer(KPLAT_FILE file, int64_t distance, uint32_t origin, uint64_t *newPosition);
// The file's size (GetFileSizeEx).
int KPlatGetFileSize(KPLAT_FILE file, uint64_t *size);
// Makes the file end at the file pointer (SetEndOfFile), growing it with
// zeros or cutting it.
int KPlatSetEndOfFile(KPLAT_FILE file);
// Writes the file's buffered data to the disk (FlushFileBuffers).
int KPlatFlushFileBuffers(KPLAT_FILE file);

// Times are FILETIME values: 100-nanosecond steps since 1 January 1601 UTC.
// Linux keeps no creation time; the backend reports the last status change.
// A null pointer skips that time; on setting, a zero value keeps the time.
int KPlatGetFileTime(KPLAT_FILE file, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite);
int KPlatSetFileTime(KPLAT_FILE file, const uint64_t *creation, const uint64_t *lastAccess,
                     const uint64_t *lastWrite);

// GetFileAttributesEx by name.
struct KPLAT_FILE_ATTRIBUTE_DATA {
  uint32_t attributes;
  uint64_t creationTime, lastAccessTime, lastWriteTime;
  uint64_t size;  // 0 for a folder
};
int KPlatGetFileAttributesEx(const char *path, KPLAT_FILE_ATTRIBUTE_DATA *data);
// The attributes of a file or folder, KPLAT_INVALID_FILE_ATTRIBUTES when it
// does not exist (2 or 3). On Linux: DIRECTORY, READONLY (no write permission
// bit), HIDDEN (a name beginning with '.'), else ARCHIVE, or NORMAL alone.
uint32_t KPlatGetFileAttributes(const char *path);
// Only READONLY has an effect on Linux: it clears or restores the write bits.
int KPlatSetFileAttributes(const char *path, uint32_t attributes);

// Creates one folder (CreateDirectoryA): 183 when it exists, 3 when its
// parent does not.
int KPlatCreateDirectory(const char *path);
// Creates the folder and every missing folder above it; an existing folder
// is success. '/' and '\' both separate.
int KPlatCreateDirectoryTree(const char *path);
int KPlatRemoveDirectory(const char *path);
int KPlatDeleteFile(const char *path);
// Renames a file (MoveFileEx); an existing target is replaced only with
// replaceExisting non-zero (else 183).
int KPlatMoveFile(const char *from, const char *to, int replaceExisting);

// Bytes per sector of the volume holding the path (the sector size of
// GetDiskFreeSpace): the unit direct transfers must be aligned to. The path
// may name a file or a folder, and need not exist as long as its folder
// does. Returns 0 on failure.
uint32_t KPlatGetSectorSize(const char *path);

// Calls visit(name, context) for every entry of a folder, "." and ".."
// included, in the system's order, until visit returns 0. Returns 0 when
// the folder cannot be read (last error set), else 1.
typedef int (*KPLAT_FOLDER_VISIT)(const char *name, void *context);
int KPlatListFolder(const char *path, KPLAT_FOLDER_VISIT visit, void *context);

// --- folder enumeration ---------------------------------------------------------
// FindFirstFile / FindNextFile / FindClose. The pattern is a folder, a
// separator ('\' or '/') and a mask ("*" for every entry; '*' and '?' are the
// wildcards, matching without regard to case; "*.*" matches every name as on
// Windows). Every entry is reported, "." and ".." included, in the file
// system's order. A folder that does not exist fails with 3, a mask that
// matches nothing with 2; after the last entry FindNextFile fails with 18.
typedef uintptr_t KPLAT_FIND;
#define KPLAT_INVALID_FIND (~static_cast<KPLAT_FIND>(0))
#define KPLAT_MAX_PATH 260
struct KPLAT_FIND_DATA {
  uint32_t attributes;
  uint64_t creationTime, lastAccessTime, lastWriteTime;
  uint64_t size;  // 0 for a folder
  char name[KPLAT_MAX_PATH];
};
// The wide record holds the name in UTF-16.
struct KPLAT_FIND_DATAW {
  uint32_t attributes;
  uint64_t creationTime, lastAccessTime, lastWriteTime;
  uint64_t size;
  uint16_t name[KPLAT_MAX_PATH];
};
KPLAT_FIND KPlatFindFirstFile(const char *pattern, KPLAT_FIND_DATA *data);
KPLAT_FIND KPlatFindFirstFileW(const uint16_t *pattern, KPLAT_FIND_DATAW *data);
int KPlatFindNextFile(KPLAT_FIND find, KPLAT_FIND_DATA *data);
int KPlatFindNextFileW(KPLAT_FIND find, KPLAT_FIND_DATAW *data);
// Ends the search; fails with 6 for KPLAT_INVALID_FIND.
int KPlatFindClose(KPLAT_FIND find);
// GetFileAttributesW: the attributes of a NUL-terminated UTF-16 path.
uint32_t KPlatGetFileAttributesW(const uint16_t *path);
