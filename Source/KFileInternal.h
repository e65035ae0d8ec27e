// KFileInternal.h - the KAR archive format as the archive module sees it:
// the on-disk records, their flags, the name hash and the archive cipher,
// the header search, the loading of the two tables and the look-up of a
// name in one archive.
//
// The generator and cipher constants below define the format. Every program
// that reads or writes KAR archives (the library and kiln-kar) takes them
// from here; an archive made with other values reads as garbage.
#pragma once

#include "KFile.h"
#include "KLock.h"

#include "KErr.h"
#include "KMem.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

class IOUnit;

// --- the constants that tie archives to this implementation ------------------
// The linear congruential generator that fills the hash and cipher table:
// state = (state * multiplier + increment) mod modulus, starting at the seed.
// The modulus is the Mersenne prime 2^31 - 1, so the low 16 bits that the
// table takes of each output do not run in short cycles as they would modulo
// a power of two.
#define KAR_TABLE_SEED       0x4B41521Au
#define KAR_TABLE_MULTIPLIER 48271u
#define KAR_TABLE_INCREMENT  11u
#define KAR_TABLE_MODULUS    0x7FFFFFFFu
// The archive cipher: the running value's start, the key's rotation R and
// the constant K added to the rotated-in bits, and the running value's
// multiplier M and addend A.
#define KAR_CIPHER_START      0x9E3779B9u
#define KAR_CIPHER_ROTATE     11u
#define KAR_CIPHER_KEY_ADD    0x11111111u
#define KAR_CIPHER_MULTIPLIER 0x01000193u
#define KAR_CIPHER_ADDEND     0x7F4A7C15u

// --- header ---------------------------------------------------------------------
#define KAR_MAGIC             0x1A52414Bu  // "KAR" 0x1A read as a little-endian word
#define KAR_HEADER_SIZE       32u
#define KAR_MAX_TABLE_ENTRIES 65536u
// Sector sizes above 512 << 15 (16 MiB) are refused as damage.
#define KAR_MAX_SECTOR_SHIFT  15u
#define KAR_SEARCH_STEP       512u
#define KAR_SEARCH_STEP_STREAM 4096u
#define KAR_SEARCH_WINDOW     4096u

struct ArchiveHeader {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t archiveSize;
  uint16_t formatVersion;
  uint16_t sectorSizeShift;
  uint32_t hashTableOffset;
  uint32_t blockTableOffset;
  uint32_t hashTableSize;
  uint32_t blockTableSize;
};
static_assert(sizeof(ArchiveHeader) == 32, "the header is 32 bytes on disk");

// --- hash table -------------------------------------------------------------------
#define HASH_ENTRY_FREE    0xFFFFFFFFu
#define HASH_ENTRY_DELETED 0xFFFFFFFEu
// In memory the platform field's high byte holds this flag.
#define HASH_PLATFORM_DELETE_MARKER 0x0100u

struct HashEntry {
  uint32_t nameA;
  uint32_t nameB;
  uint16_t locale;
  uint16_t platform;  // low byte: platform; high byte in memory: delete-marker flag
  uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16, "hash entries are 16 bytes on disk");

// --- block table -------------------------------------------------------------------
#define BLOCK_COMPRESSION_MASK 0x0000FF00u
#define BLOCK_COMPRESSED       0x00000200u
#define BLOCK_ENCRYPTED        0x00010000u
#define BLOCK_KEY_ADJUSTED     0x00020000u
#define BLOCK_SINGLE_UNIT      0x01000000u
#define BLOCK_DELETE_MARKER    0x02000000u
#define BLOCK_EXISTS           0x80000000u
#define BLOCK_COMPRESSED_OR_ENCRYPTED 0x0001FF00u

struct BlockEntry {
  uint32_t dataOffset;  // from the archive start on disk; from the file start in memory
  uint32_t storedSize;
  uint32_t fileSize;
  uint32_t flags;
};
static_assert(sizeof(BlockEntry) == 16, "block entries are 16 bytes on disk");

// The in-memory block entry: the disk fields, then what "(attributes)" adds.
struct BlockEntryEx {
  BlockEntry disk;
  uint32_t timeLow;
  uint32_t timeHigh;
  uint32_t crc32;
  uint8_t md5[16];
};
static_assert(sizeof(BlockEntryEx) == 44, "widened block entries are 44 bytes");

// --- "(attributes)" -----------------------------------------------------------------
#define ATTR_CRC32    1u
#define ATTR_FILETIME 2u
#define ATTR_MD5      4u
#define ATTR_ALL      7u
#define KAR_ATTRIBUTES_NAME "(attributes)"
#define KAR_LISTFILE_NAME   "(listfile)"
#define KAR_HASH_TABLE_KEY_NAME  "(hash table)"
#define KAR_BLOCK_TABLE_KEY_NAME "(block table)"

// --- name hash and cipher ---------------------------------------------------------------
#define HASH_TABLE_INDEX 0u
#define HASH_NAME_A      1u
#define HASH_NAME_B      2u
#define HASH_FILE_KEY    3u

// Fills the hash and cipher table once (any thread; the first to finish
// wins). Always succeeds: the heap's exhaustion is fatal.
void InitHashCipherTable();
// Frees the table (the module's shutdown); a later use fills it again.
void FreeHashCipherTable();
// The name hash of one type: case-insensitive, '/' read as '\'. Fills the
// table first if needed.
uint32_t HashArchiveName(const char *name, uint32_t hashType);
// Deciphers (enciphers) length / 4 whole words in place; the 1 to 3 bytes
// of an incomplete last word stay as they are.
void DecryptArchiveBlock(void *buffer, uint32_t length, uint32_t key);
void EncryptArchiveBlock(void *buffer, uint32_t length, uint32_t key);
// The key of a stored file: the hash of its base name (after the last ':',
// then after the last '\'; '/' does not cut), adjusted by the stored data
// offset (from the archive start) and the file size when the flags say so.
uint32_t ArchiveFileKey(const char *name, uint32_t storedDataOffset, uint32_t fileSize, uint32_t flags);

// --- one archive's tables -------------------------------------------------------------------
struct KARTables {
  ArchiveHeader header;
  uint64_t archiveStart;  // file offset of the header
  uint32_t sectorSize;
  HashEntry *hashTable;   // header.hashTableSize entries
  BlockEntryEx *blockTable;  // header.blockTableSize entries (at least one allocated)
};

// Looks for the header in [regionStart, regionEnd) of the unit, at
// regionStart and then every `step` bytes (only at regionStart with
// atStartOnly). Returns 0 and fills the header and its offset, or
// KERR_NOT_ARCHIVE.
uint32_t FindArchiveHeader(IOUnit *unit, uint64_t regionStart, uint64_t regionEnd, uint32_t step,
                           int atStartOnly, ArchiveHeader *header, uint64_t *archiveStart);
// Reads both tables in one request each, deciphers and widens them, rebases
// the data offsets and checks every hash entry's block index. Returns 0 with
// the tables filled (free them with FreeArchiveTables), or the error: the
// read's error (38 when a table runs past the end of the unit),
// KERR_FILE_CORRUPT for an index past the block table, a hash table size
// that is 0 or not a power of two, or a sector size above 16 MiB. Nothing is
// left allocated on failure.
uint32_t LoadArchiveTables(IOUnit *unit, const ArchiveHeader &header, uint64_t archiveStart, KARTables *tables);
void FreeArchiveTables(KARTables *tables);
// The largest "(attributes)" file worth reading for n block entries.
uint64_t ArchiveAttributesLimit(uint32_t blockCount);
// Copies the arrays of an "(attributes)" file into the widened entries.
// Returns non-zero when the file was accepted; a file of the wrong length
// changes nothing.
int ApplyArchiveAttributes(KARTables *tables, const void *data, uint32_t length);

// The entry for a name in one hash table: the start index is the name's
// HASH_TABLE_INDEX hash AND (size - 1). An entry with exactly the locale and
// platform wins at once; otherwise the last entry in probe order whose
// locale is 0 or L and whose platform is 0 or P. -1 when there is none.
int32_t LookupHashEntry(const HashEntry *table, uint32_t size, uint32_t nameA, uint32_t nameB, uint32_t start,
                        uint16_t locale, uint8_t platform);
// LookupHashEntry for a name, computing its three hashes.
int32_t FindArchiveEntry(const KARTables &tables, const char *name, uint16_t locale, uint8_t platform);

// Reads a stored file whole into buffer (the block's file size in bytes),
// deciphering with the key of `name` and expanding compressed units.
// Returns 0, or the error: 1006 for a delete marker, a block without
// BLOCK_EXISTS or a compression method other than BLOCK_COMPRESSED; 38 when
// the stored data runs past the unit's end; KERR_FILE_CORRUPT for sector
// offsets that decrease or leave the stored data, units that do not expand
// to their size and plain units shorter than the file; a read's own error.
// The largest file size a block's stored bytes can give: a plain file is
// no larger than them, a compressed sector needs at least its 4-byte offset
// entry, a compressed single unit is capped at KFILE_LARGEST_UNIT (the
// heap's limit for one block). Sizes above it are damage.
#define KFILE_LARGEST_UNIT 0x7FFF0000u
uint64_t ArchiveEntryLargestSize(const BlockEntry &block, uint32_t sectorSize);
uint32_t ReadArchiveEntry(IOUnit *unit, const KARTables &tables, uint32_t blockIndex, const char *name,
                          uint8_t *buffer);

// --- the registry's records --------------------------------------------------------
#define KFILE_PATH_SIZE 260

// Buffers an archive lends to the reads of its files and takes back: the
// sector buffers that files borrow, and the scratch space that compressed
// data is read into. A read that borrows and returns one does not go through
// the heap, whose one lock every thread shares and which hands the pages of
// a freed block back to the system, to fault them in again at the next
// allocation. At most KFILE_SPARE_SLOTS spares of KFILE_SPARE_BYTES in all
// are kept; with keepOne the first is kept whatever its size.
#define KFILE_SPARE_SLOTS 8
#define KFILE_SPARE_BYTES (1u << 20)
class KFileSpares {
 public:
  explicit KFileSpares(bool keepOne) : keepOne_(keepOne) {}
  ~KFileSpares();
  KFileSpares(const KFileSpares &) = delete;
  KFileSpares &operator=(const KFileSpares &) = delete;
  // A buffer of at least `bytes` (a spare, or a new block), its size in
  // *capacity. Never null: the heap's exhaustion is fatal.
  uint8_t *Take(uint32_t bytes, uint32_t *capacity);
  // Takes a buffer back (keeping or freeing it); null does nothing.
  void Give(uint8_t *buffer, uint32_t capacity);
  // How many spares are kept (tests).
  uint32_t Count();

 private:
  KCritSect lock_;
  uint8_t *buffers_[KFILE_SPARE_SLOTS] = {};
  uint32_t capacities_[KFILE_SPARE_SLOTS] = {};
  uint32_t count_ = 0;
  uint64_t bytes_ = 0;
  bool keepOne_;
};

// One open archive, folder view or group. Reference-counted under the
// archive-list lock; the list holds one reference to each listed record.
struct ARCHIVEREC {
  ARCHIVEREC *previous;
  ARCHIVEREC *next;
  KCritSect archiveLock;  // the cached sector buffer and the disable count
  KCritSect ioLock;       // every read of the unit
  int32_t refCount;
  char name[KFILE_PATH_SIZE];  // as opened; a view carries its base's
  IOUnit *unit;           // a view's is a second handle on its base's stack
  bool noDiskFiles;
  int32_t priority;
  ArchiveHeader header;
  ARCHIVEREC **members;   // groups: capacity entries, count in use, by priority
  uint32_t capacity;
  uint32_t count;
  bool isGroup;
  ARCHIVEREC *base;       // views: the archive whose tables they show (referenced)
  char prefix[KFILE_PATH_SIZE];
  uint32_t sectorSize;
  uint64_t archiveStart;
  uint64_t regionEnd;
  KFileSpares sectorBuffers{true};  // sector-size buffers for files to borrow
  KFileSpares scratch{false};       // compressed data on its way to be expanded
  KARTables tables;
  int32_t disableCount;
  bool readThread;
  bool hasAttributes;     // "(attributes)" was read and taken
  HKFILE containingFile;  // nested archives: the stored file they lie in (kept open)
  // Plain archives: the disk path of the archive's file, for the second
  // attempt of a failed sector read; empty for every other kind.
  char diskPath[KFILE_PATH_SIZE];
  void *allocation;       // the heap block the record lies in
};

// Adds a reference to a listed record and returns it; null for a handle
// that is not listed.
ARCHIVEREC *KFileValidateArchive(HKARCHIVE archive);
// Drops a reference; the last one destroys the record. Accepts null.
void KFileReleaseArchive(ARCHIVEREC *record);
// Searches the list (or the scope: an archive, view or group) for a name,
// looking on the disk first at each archive's turn when flags AND 3 ask for
// it and the archive allows it. Returns FIND_IN_ARCHIVE with *owner (whose
// tables hold the file) and *through (the archive or view it was found
// through) referenced and *block its entry; FIND_ON_DISK with the path in
// diskPath (KFILE_PATH_SIZE bytes); FIND_DELETED (last error 2) at a delete
// marker; FIND_NONE with 1006 for an entry without BLOCK_EXISTS, 2 when
// nothing was found, 6 for a scope that is not listed. Every out pointer
// may be null.
int KFileFindFile(HKARCHIVE scope, const char *name, uint32_t flags, ARCHIVEREC **owner, ARCHIVEREC **through,
                  BlockEntryEx **block, char *diskPath);

// Copies a group's member handles, taken under the archive-list lock, into
// a new block (*members; free it with KMEM_FREE) and returns their count.
uint32_t KFileGroupMembers(ARCHIVEREC *group, HKARCHIVE **members);

// The default search flags: the stored ones AND 3, or SEARCH_DISK_PATH while
// none are stored and no archive is open.
uint32_t KFileDefaultSearchFlags();
// Destroys every open file, reporting each through KErrReportLeak (the
// module's shutdown).
void KFileCloseAllFiles();

// For a stored file: copies its block entry and returns its archive (no
// reference added); null for a disk file or an invalid handle.
ARCHIVEREC *KFileStoredFileInfo(HKFILE file, BlockEntryEx *block);

// Records hold locks that want 16-byte alignment while the heap gives 8,
// so a record sits 8 bytes into its block where the block does not start
// on 16; the record's `allocation` field keeps the block. Zero-filled, tagged
// with the type's name; never null.
template <typename T>
T *KFileNewRecord(const char *typeName) {
  void *memory = KMemAlloc(sizeof(T) + 8, typeName, KERR_LINE_OBJECT, KMEM_ZERO);
  auto address = (reinterpret_cast<uintptr_t>(memory) + 15) & ~uintptr_t{15};
  T *record = new (reinterpret_cast<void *>(address)) T();
  record->allocation = memory;
  record->refCount = 1;
  return record;
}
template <typename T>
void KFileFreeRecord(T *record, const char *typeName) {
  void *memory = record->allocation;
  record->~T();
  KMemFree(memory, typeName, KERR_LINE_OBJECT, 0);
}

// The stream-cipher layer over an archive file: a 4096-byte alignment unit
// (one block per transfer, exact size) over the ARC4 unit, so each 4096-byte
// block of the file has its own keystream. Takes over the file unit's
// reference; null, with everything released, for a key not of 1 to 256 bytes.
IOUnit *KFileStreamCipherStack(IOUnit *file, const void *key, uint32_t keyLength);

// The path as the disk spells it: the path itself when something is there,
// else with each missing part matched in its folder without regard to case.
// False when some part has no match or the result does not fit a path field.
bool KFileFindDiskPath(const std::string &path, std::string *resolved);

// How many folders the case-insensitive disk look-up has listed so far.
uint32_t KFileFolderScans();

// --- the read thread ------------------------------------------------------------------
struct REQUEST;
class KEvent;

// Files, for the thread: a reference more or less (the last destroys the
// record), where a piece lies in the archive's file (the data offset plus
// half the position for a stored file; the position for a disk file, whose
// archive is null), and serving a piece under the file's lock, with the
// completion routine called after the lock is released.
void KFileAddFileReference(FILEREC *file);
void KFileReleaseFile(FILEREC *file);
void KFilePieceOrder(FILEREC *file, uint32_t position, ARCHIVEREC **archive, uint32_t *sortPosition,
                     uint32_t *sectorSize);
uint32_t KFileServePiece(FILEREC *file, uint32_t position, uint8_t *destination, uint32_t length,
                         KFileCompletion *completion, uint8_t *bufferStart);

// Queues one piece (delay 0x7FFFFFFF: no deadline); `done` is an event
// handle of the platform layer (may be null). A piece with autoFree
// clear is disposed of by its waiting caller with KFileDisposeRequest.
// Null with 87 for a null destination without a sound buffer. An audio
// piece (a sound buffer and its record) is served by ServeAudioRequest and
// disposed of with DisposeAudioRequest.
REQUEST *QueueReadRequest(FILEREC *file, uint32_t position, uint8_t *destination, uint8_t *bufferStart,
                          uint32_t length, uint32_t delay, bool waitedOn, void *done, bool autoFree, bool wake,
                          KFileCompletion *completion, const void *soundBuffer = nullptr, void *audio = nullptr);
uint32_t KFileRequestDelivered(const REQUEST *request);
void KFileDisposeRequest(REQUEST *request);
uint32_t KFileRequestSize();
// Starts the thread once; stops it (waiting up to 1000 ms) and drops what
// is queued.
void StartReadThread();
void StopReadThread();

// The thread's choice over the queued requests in list order: returns the
// best positioned one (-1 for none) and the most urgent one with its slack.
struct KFileChoiceItem {
  const uint8_t *bufferStart;
  const ARCHIVEREC *archive;
  uint32_t sortPosition;
  uint32_t sectorSize;
  int32_t slack;  // deadline - now
  bool waitedOn;
};
int32_t KFileChooseRequest(const KFileChoiceItem *items, uint32_t count, bool haveLast, const ARCHIVEREC *lastArchive,
                           uint32_t lastPosition, bool seekOrdering, int32_t *urgent, int32_t *slack);
// Called with each piece's sort position and length as the thread takes it.
typedef void (*KFILE_SERVE_HOOK)(uint32_t sortPosition, uint32_t length);
void KFileSetServeHook(KFILE_SERVE_HOOK hook);


// --- what the audio streams need of files and the read thread ------------------------
// Adds a reference to an open file; 0 (nothing added) for a bad handle.
int KFileHoldFile(HKFILE file);
// The search flags as last given to KFileSetSearchFlags.
uint32_t KFileStoredSearchFlags();
// Unlinks and frees the queued audio pieces of one sound buffer (not the one
// being served); non-zero when there was one.
int CancelSoundBufferRequests(const void *soundBuffer);
void WakeReadThread();
// Non-zero while the thread runs and has a piece queued or in hand.
bool ReadThreadBusy();

// --- audio streams (KFileAudio.cpp), driven by the read thread --------------------
// Refills the rings and queues their reads; nothing while the streams stop.
void FeedAudioStreams();
// Non-zero while a stream is listed, so the thread feeds them often.
bool AudioStreamsActive();
// How many feeding passes ran; *idle tells whether the last one found every
// stream with no piece on its way and had nothing to queue or write.
uint32_t AudioFeedPasses(bool *idle);
// The thread's side of an audio piece: reads it into the staging buffer and
// copies it into its unit of the ring; returns the bytes delivered.
uint32_t ServeAudioRequest(void *audio);
// Frees an audio piece's record and drops its use of the stream. Lock-free,
// so the thread may call it under the request lock.
void DisposeAudioRequest(void *audio);
// Destroys every stream and frees the staging buffer (the module's shutdown,
// before the read thread stops).
void StopAllAudioStreams();
