// KFile2.h - the second file layer: one name space over loose files in a game
// folder (plain, or in the ".bz" compressed wrapper), per-file ".KAR"
// wrappers, zip archives and the KAR archives of the archive module, with one
// file handle over all of them and asynchronous reads.
//
// Where a name lives is decided once per name. In map mode (the default) the
// first resolution walks the game folder and keeps every file in memory
// under its relative name ('\' separated, case-insensitive); in direct mode
// each resolution probes the disk. Names the disk does not hold go to the
// archive module and the open zip archives.
//
// Settings, the map and the mode are not guarded: set them before several
// threads use the layer. Calls return non-zero on success and 0 on failure
// with the reason in the last error, unless they say otherwise.
#pragma once

#include <cstdint>

// --- settings and name resolution --------------------------------------------------

// Stores the folder loose files are found in (and gives it to the archive
// module), with a trailing separator added; a path that does not fit 259
// characters is cut. Always 1.
int KFile2SetBaseDirectory(const char *path);
int KFile2GetBaseDirectory(char *buffer, uint32_t size);
// A folder relative to the base directory that is mapped as a root of its
// own: its files are found without the folder's name in front.
int KFile2SetSubDirectory(const char *path);
const char *KFile2GetSubDirectory();
// A further folder mapped as a root (after the others) and, in direct mode,
// probed below the base directory.
int KFile2SetAltDirectory(const char *path);
// 0 switches to direct mode (a disk probe per resolution), non-zero back to
// the file map.
int KFile2UseFileMap(int use);
// Forgets the map; the next resolution walks the folders again.
int KFile2InvalidateFileMap();
// Forgets the map and keeps it empty: loose files are then found only by
// the archive module's disk search.
int KFile2EmptyFileMap();
// Search flags ORed into every resolution (SEARCH_DISK_PATH and
// SEARCH_DISK_BASENAME of KFile.h); also the archive module's default.
int KFile2SetSearchFlags(uint32_t flags);
// The archive module's part of a resolution no longer looks on the disk.
int KFile2ExcludeDiskFromArchives();
// Non-zero when the name resolves to some file.
int KFile2FileExists(const char *name, uint32_t searchFlags = 0);

// --- file handles ----------------------------------------------------------------------

struct VFILE;
struct VARCHIVE;
class KEvent;

// Open flags: the search flags in the low bits, plus this one.
#define KFILE2_FETCH_MD5 0x10000u

// Results of KFile2Open.
#define KFILE2_OPENED_KAR  1
#define KFILE2_OPENED_DISK 2
#define KFILE2_OPENED_BZ   3
#define KFILE2_OPENED_ZIP  4

// One asynchronous read: the file offset to read from and the event that
// is signalled when the read has been served.
struct ASYNCHANDLE {
  uint32_t offset;
  KEvent *event;
};

// Opens a name within a holder (null: resolve it through the layer). 0 on
// failure, with *file null; else KFILE2_OPENED_*.
int KFile2Open(VARCHIVE *holder, const char *name, uint32_t flags, VFILE **file);
int KFile2OpenFile(const char *name, VFILE **file);
// Closes everything the handle owns. Null is allowed; always 1.
int KFile2Close(VFILE *file);
// Reads at the position. Without `async`: success when something was
// delivered (the count in *bytesRead, which may be null); with it the read
// is queued for the worker, which reads at async->offset without moving the
// position and signals the event; the file must stay open until then.
int KFile2Read(VFILE *file, void *buffer, uint32_t length, uint32_t *bytesRead, ASYNCHANDLE *async);
// method 0 from the start, 1 from the position, 2 from the end; the new
// position, 0xFFFFFFFF on failure. A ".bz" file answers method 2 with its
// position unchanged, and 0 when it cannot skip as far as asked.
uint32_t KFile2Seek(VFILE *file, int32_t offset, int32_t *highPart, uint32_t method);
// The size in bytes (highPart set to 0 when given), 0xFFFFFFFF on failure.
uint32_t KFile2GetSize(VFILE *file, uint32_t *highPart);
// The requested name for a ".bz" file, else the name it was opened under.
int KFile2GetName(VFILE *file, char *buffer, uint32_t size);
// 1 with the digest when the handle has one (open flag KFILE2_FETCH_MD5, or
// a ".bz" header), else 0.
int KFile2GetMd5(VFILE *file, uint8_t digest[16]);

// Opens, reads whole into a new block of size + extra bytes (the extra
// ones zero) and, for a synchronous read, closes. A file that delivers
// fewer bytes than its size fails. With `async` the read is queued and the
// worker closes the file; *size is then the size asked for.
int KFile2LoadFile(VARCHIVE *holder, const char *name, void **buffer, uint32_t *size, uint32_t extra,
                   uint32_t flags, ASYNCHANDLE *async);
int KFile2LoadFileDefault(const char *name, void **buffer, uint32_t *size, uint32_t extra, ASYNCHANDLE *async);
int KFile2FreeFile(void *buffer);

// The handle's event: manual-reset, created not signalled.
int KFile2CreateAsync(ASYNCHANDLE *async);
int KFile2DestroyAsync(ASYNCHANDLE *async);
int KFile2ResetAsync(ASYNCHANDLE *async);
int KFile2WaitAsync(ASYNCHANDLE *async);
int KFile2IsAsyncDone(ASYNCHANDLE *async);

// --- archive holders -----------------------------------------------------------------

// A ".kar" path (any case) opens a KAR archive, anything else a zip archive
// (for which priority and flags do not apply).
int KFile2OpenArchive(const char *path, int32_t priority, uint32_t flags, VARCHIVE **holder);
// A KAR holder over one folder of a KAR holder's archive.
int KFile2OpenArchiveFolder(VARCHIVE *base, const char *prefix, int32_t priority, uint32_t flags,
                            VARCHIVE **holder);
int KFile2CloseArchive(VARCHIVE *holder);
// The KAR archive's name; 0 for a zip holder.
int KFile2GetArchiveName(VARCHIVE *holder, char *buffer, uint32_t size);
// Calls back with each name until the callback returns 0: a zip holder's
// entries, a KAR holder's "(listfile)" lines (".md5" sidecars left out).
typedef int (*KFILE2_ENUM_PROC)(const char *name, void *context);
int KFile2EnumFiles(VARCHIVE *holder, KFILE2_ENUM_PROC callback, void *context);
int KFile2IsMarkedDeleted(VARCHIVE *holder, const char *name);

// Stops the asynchronous-read worker and empties the file map. The layer
// can be used again afterwards. Always 1.
int KFile2Shutdown();
