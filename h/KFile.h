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
// Opens an archive that is itself a file stored (neither compressed nor
// enciphered) in an open archive, found by the search within the scope; the
// stored file stays open while the archive is. A name the search finds on
// the disk is opened as an archive file instead. Fails with 1006 for a
// compressed or enciphered stored file.
int KFileOpenNestedArchive(HKARCHIVE scope, const char *name, int32_t priority, uint32_t flags,
                           HKARCHIVE *archive);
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

// --- files -------------------------------------------------------------------------
struct FILEREC;
// An open file: a file stored in an archive, or a disk file the search
// preferred. The address of its record, valid while the file is open.
typedef FILEREC *HKFILE;
struct KFILE_OVERLAPPED;

// Opens a name found by the search within the scope (null for all): 1 for a
// stored file, 2 for a disk file, 0 on failure (the search's error: 2 not
// found or deleted, 1006 an entry without BLOCK_EXISTS).
int KFileOpenFile(HKARCHIVE scope, const char *name, uint32_t searchFlags, HKFILE *file);
int KFileOpenFileDefault(const char *name, HKFILE *file);
int KFileCloseFile(HKFILE file);
// Reads at the file's position, which advances by the bytes delivered.
// Success only when the whole length was delivered; fewer bytes fail with
// 38 (ERROR_HANDLE_EOF). A completed in-order pass over a file whose CRC-32
// is known compares it when library option 9 is set: a mismatch fails with
// KERR_FILE_CORRUPT (shown through the error display unless option 12 is
// set). With an OVERLAPPED record the read starts at its Offset and leaves
// the position alone; a disk file, or a file of an archive opened with
// ARCHIVE_READ_THREAD, is then read by the read thread and the call returns
// at once, the event telling when the bytes are there.
int KFileRead(HKFILE file, void *buffer, uint32_t length, uint32_t *bytesRead, KFILE_OVERLAPPED *overlapped);
// The Windows OVERLAPPED layout: Offset is the position to read from,
// hEvent (may be null) an event handle of the platform layer signalled when
// the read is done. The other fields are not used.
struct KFILE_OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  void *hEvent;
};

// A read served by the read thread ends with routine(buffer start, bytes
// delivered from the buffer start, record); the record is the caller's and
// may be embedded in a larger one.
struct KFileCompletion;
typedef void (*KFILE_COMPLETION_PROC)(void *bufferStart, uint32_t bytes, KFileCompletion *record);
struct KFileCompletion {
  KFILE_COMPLETION_PROC routine;
};
// KFileRead that, when the read goes through the read thread (a file of an
// archive opened with ARCHIVE_READ_THREAD), has the thread call the
// completion routine for its last piece.
int KFileReadNotify(HKFILE file, void *buffer, uint32_t length, uint32_t *bytesRead, KFILE_OVERLAPPED *overlapped,
                    KFileCompletion *completion);
// Cancels the queued pieces of reads into this buffer; non-zero when one was.
int KFileCancelRead(void *buffer);
// Urgency above 0 has the queued pieces of reads into this buffer served
// first; 0 or less takes that back.
int KFilePrioritizeRead(void *buffer, int32_t urgency);
// The piece size of reads through the thread: a power of two (initially
// 0x20000); anything else, 0 included, is refused with 87.
int KFileSetRequestSize(uint32_t size);
// On (initially): pieces are served in the order of their place in the
// archive's file, moving forward; off: in the order queued.
int KFileSetSeekOrdering(int on);
// Positioned pieces are taken at most every request size / rate seconds;
// 0 (initially) means no limit.
int KFileSetThrottle(uint32_t bytesPerSecond);

// method 0 from the start, 1 from the position, 2 from the end; a result
// below 0 is 0, positions past the end are allowed. highPart, when given,
// must hold 0. Returns the new position, 0xFFFFFFFF on failure.
uint32_t KFileSeek(HKFILE file, int32_t distance, int32_t *highPart, uint32_t method);
// The file size (highPart set to 0), 0xFFFFFFFF on failure.
uint32_t KFileGetSize(HKFILE file, uint32_t *highPart);
// Stored size, 0 for a disk file or an invalid handle.
uint32_t KFileGetCompressedSize(HKFILE file, uint32_t *highPart);
// Data offset in the archive's file; 0 for a disk file, 0xFFFFFFFF for an
// invalid handle.
uint32_t KFileGetArchiveOffset(HKFILE file);
// The stored time stamp (two words, low first); fails for a disk file.
int KFileGetFileTime(HKFILE file, uint32_t time[2]);
// The CRC-32 from "(attributes)", 0 for a disk file.
uint32_t KFileGetCrc(HKFILE file);
// Copies the MD5 digest; non-zero when it is not all zero.
int KFileGetMd5(HKFILE file, uint8_t digest[16]);
int KFileGetFileName(HKFILE file, char *buffer, uint32_t size);
// The disk path of a disk file, else the requested name.
int KFileGetFilePath(HKFILE file, char *buffer, uint32_t size);
// The owning archive (no reference added); null for a disk file.
int KFileGetFileArchive(HKFILE file, HKARCHIVE *archive);
// Opens, reads whole into a new block of size + extra bytes (the extra ones
// zero) and closes a file. Free the block with KFileUnloadFile.
int KFileLoadFile(const char *name, void **buffer, uint32_t *size, uint32_t extra, KFILE_OVERLAPPED *overlapped);
int KFileLoadFileFrom(HKARCHIVE scope, const char *name, void **buffer, uint32_t *size, uint32_t extra,
                      uint32_t searchFlags, KFILE_OVERLAPPED *overlapped);
int KFileUnloadFile(void *buffer);
// CRC-32 of a whole disk file, 0 when it cannot be read.
uint32_t KFileComputeDiskFileCrc(const char *path);
// MD5 of the data; non-zero when the digest is not all zero.
int KFileComputeMd5(const void *data, uint32_t length, uint8_t digest[16]);
// What a failing archive read does: 0 fails at once, 1 asks retry(archive
// name, error, attempt) and repeats while it answers non-zero, 2 (the
// initial mode) shows the error and repeats whenever the display returns.
typedef int (*KFILE_RETRY_PROC)(const char *archiveName, uint32_t error, uint32_t attempt);
int KFileSetIoErrorPolicy(uint32_t mode, KFILE_RETRY_PROC retry);
// Called after every successful KFileOpenFile with the name and the value.
typedef void (*KFILE_OPEN_PROC)(const char *name, uintptr_t value);
int KFileSetOpenCallback(KFILE_OPEN_PROC callback, uintptr_t value);

// Stops the read thread, destroys every file still open and every archive
// still listed (each reported through KErrReportLeak as "HKFILE" or
// "HKARCHIVE" with its name) and frees the module's tables. Always 1.
int KFileShutdown();
