// KZip.h - reads stored and deflated files out of zip archives.
//
// Opening an archive adds its entries to one process-wide directory shared by
// every open zip archive. Names use '\' (a '/' in the archive is stored as
// '\'); look-ups fold case but not slashes, so "data/a.txt" does not find
// "data\a.txt". With the same name in several entries, the one added first
// is found. The directory is unguarded: open, close, look-up and enumeration
// belong to one thread at a time, and a stream to one thread at a time.
// Failures are 0 or null; the reader sets no last error of its own.
#pragma once

#include <cstdint>

struct ZipFileArchive;
struct ZipFileStream;

// Opens the zip file and reads its central directory into the directory.
// Null when the path is null or 256 characters or longer (the archive keeps
// it in a 256-byte field), the file cannot be opened, it has no consistent
// end record (searched from the end back, so a zip stored inside a zip does
// not hide the outer one), it spans several disks, or it holds an entry that
// cannot be read: a header with a bad signature, a method other than 0
// (stored) or 8 (deflated), a local name unlike the central one, a name
// longer than 255 bytes or holding a NUL, data reaching past the end of the
// file, or a stored entry whose two sizes differ. Nothing of a failed
// archive stays in the directory.
ZipFileArchive *KZipOpenArchive(const char *path);
// Closes the file, removes the archive's entries and frees the archive.
// Streams still open on it are cut off: every later read and seek of theirs
// fails, their size reads 0xFFFFFFFF, and KZipCloseFile still frees them.
// Returns 1 (0 for a null archive).
int KZipCloseArchive(ZipFileArchive *archive);

// 1 when the directory holds an entry of that name, else 0.
int KZipFileExists(const char *name);

// A stream at position 0 over the entry of that name. Null when there is no
// such entry, or when `archive` is given and the entry found belongs to
// another archive (the look-up itself covers every open archive).
ZipFileStream *KZipOpenFile(const char *name, ZipFileArchive *archive);
// Frees the stream and its inflate state; returns 1 (0 for null).
int KZipCloseFile(ZipFileStream *stream);

#define KZIP_FILE_BEGIN   0u
#define KZIP_FILE_CURRENT 1u
#define KZIP_FILE_END     2u
// Moves the read position to offset from the start, the current position or
// the end; the sum wraps at 32 bits, so (uint32_t)-n moves back n bytes. Any
// other origin means position 0. A target past the end fails and breaks the
// stream for good. Moving back in a deflated entry restarts inflation from
// the entry's start; moving forward is done by the next read.
int KZipSetFilePointer(ZipFileStream *stream, uint32_t offset, uint32_t origin);
// The position, or 0xFFFFFFFF for a null stream.
uint32_t KZipGetFilePointer(ZipFileStream *stream);
// The entry's uncompressed size, or 0xFFFFFFFF for a null or cut-off stream.
uint32_t KZipGetFileSize(ZipFileStream *stream);
// Reads up to count bytes at the position, which advances by the bytes read.
// At the end of the entry it succeeds with 0 bytes. Fails, breaking the
// stream for good, on a read error, corrupt deflate data, compressed data
// that ends before its deflate stream, or a deflate stream shorter than the
// entry's size. bytesRead may be null.
int KZipReadFile(ZipFileStream *stream, void *buffer, uint32_t count, uint32_t *bytesRead);

// Loads the whole uncompressed entry into a new heap buffer that the caller
// frees with KZipUnloadFile. 0 when the entry is missing, corrupt, or too
// large for one heap block (2^31 - 8 bytes); nothing stays allocated then.
// size may be null.
int KZipLoadFile(const char *name, void **buffer, uint32_t *size);
// Frees a buffer from KZipLoadFile; null is ignored. Returns 1.
int KZipUnloadFile(void *buffer);

// Called with each entry's name and the caller's parameter; non-zero goes on.
typedef int (*KZIP_ENUM_CALLBACK)(const char *name, void *parameter);
// Calls back for each entry of the archive (of every open archive when
// archive is null) in the order they were added, until the callback returns
// 0. The callback must not open or close zip archives. Returns 1, or 0 for a
// null callback.
int KZipEnumFiles(ZipFileArchive *archive, KZIP_ENUM_CALLBACK callback, void *parameter);
