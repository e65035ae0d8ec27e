// KFile.h - KAR archives: the process-wide list of open archives, ordered by
// priority, and the search of a name through it and on the disk.
//
// Every call returns non-zero on success and 0 on failure with the reason
// in the last error (KErrGetLastError), unless it says otherwise. Any thread
// may call any of them.
#pragma once

#include <cstdint>

struct ARCHIVEREC;
// An open archive, folder view or group: the address of its record, valid
// while the record is listed.
typedef ARCHIVEREC *HKARCHIVE;

// Open flags.
#define ARCHIVE_READ_THREAD     0x02u  // read the archive's files through the read thread
#define ARCHIVE_NO_DISK_FILES   0x04u  // the search does not look on disk at this archive's turn
#define ARCHIVE_HEADER_AT_START 0x08u  // the header must be at the file's start
#define ARCHIVE_STREAM_CIPHER   0x10u  // the file is enciphered with the caller's stream key

// Search flags.
#define SEARCH_DISK_PATH     0x1u  // the name itself on disk (below the base directory unless absolute)
#define SEARCH_DISK_BASENAME 0x2u  // the name's base name in the base directory

// Search results.
#define FIND_NONE       0
#define FIND_IN_ARCHIVE 1
#define FIND_ON_DISK    2
#define FIND_DELETED    3

// Opens an archive file and lists it by priority (higher first; among
// equals the newest first). A relative name that is no file as it stands is
// taken below the base directory. Fails with 87 (bad arguments), 2 (no such
// file), KERR_NOT_ARCHIVE (no header), KERR_FILE_CORRUPT (damaged tables) or
// the error of a table read. A missing or unusable "(attributes)" file only
// switches the CRC checks off.
int KFileOpenArchive(const char *name, int32_t priority, uint32_t flags, HKARCHIVE *archive);
// The same; with ARCHIVE_STREAM_CIPHER and a key of 1 to 256 bytes the file
// is read through the stream cipher.
int KFileOpenArchiveWithKey(const char *name, int32_t priority, uint32_t flags, HKARCHIVE *archive,
                            const void *key, uint32_t keyLength);
// A view of one folder of an archive: a search that reaches it looks for
// prefix\name in the base archive. The view holds a reference on the base.
int KFileOpenArchiveFolder(HKARCHIVE base, const char *prefix, int32_t priority, uint32_t flags,
                           HKARCHIVE *view);
// Adds an archive to a group, making the group first when *group is null.
// A group given as a search scope searches its members by priority.
int KFileAddArchiveToGroup(HKARCHIVE *group, HKARCHIVE archive);
// Unlists an archive; it lives on while something still refers to it.
int KFileCloseArchive(HKARCHIVE archive);
int KFileCloseArchiveGroup(HKARCHIVE group);
// enable 0 counts one disable up, non-zero one down; the search passes over
// an archive while the count is above 0.
int KFileEnableArchive(HKARCHIVE archive, int enable);
// Copies the name the archive was opened under (empty for an invalid handle).
int KFileGetArchiveName(HKARCHIVE archive, char *buffer, uint32_t size);
int KFileGetArchivePriority(HKARCHIVE archive, int32_t *priority);

// FIND_IN_ARCHIVE or FIND_ON_DISK when the name is found with the default
// search flags, else 0.
int KFileFileExists(const char *name);
// The same within a scope (an archive, view, group or null for all) with
// the given flags; *archive (may be null) receives the archive it was found
// through, holding no reference.
int KFileFileExistsIn(HKARCHIVE scope, const char *name, uint32_t flags, HKARCHIVE *archive);
// Non-zero when the search, without the disk, stops at a delete marker.
int KFileIsMarkedDeleted(HKARCHIVE scope, const char *name);

// Settings, process-wide. The default search flags are the stored value
// AND 3, plus SEARCH_DISK_PATH while the value is 0 and no archive is open.
int KFileSetSearchFlags(uint32_t flags);
int KFileSetLocale(uint16_t locale);
uint16_t KFileGetLocale();
int KFileSetPlatform(uint8_t platform);
// Stores the folder for disk look-ups and relative archive names with a
// trailing separator; it must then fit 259 characters (else 161). Empty
// clears it, and the executable's folder is used when next needed.
int KFileSetBaseDirectory(const char *path);
int KFileGetBaseDirectory(char *buffer, uint32_t size);

// Destroys every archive still listed (reporting each to the debugger
// output) and frees the module's tables. Always returns 1.
int KFileShutdown();
