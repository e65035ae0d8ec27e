// KFileRead.cpp - files of the archive module: opening a stored or disk
// file, the sector pipeline (offset table, deciphering, expansion, one cached
// sector per file, the read-ahead buffer), the CRC-32 check of an in-order
// pass, seeking, the queries and loading whole files.
//
// Lock order: a file's lock, then its archive's lock or I/O lock; the
// settings lock only briefly inside.
#include "KFile.h"

#include "IOUnit.h"
#include "KComp.h"
#include "KErr.h"
#include "KFileInternal.h"
#include "KLock.h"
#include "KMd5.h"
#include "KMem.h"
#include "KOpt.h"
#include "KPlatBase.h"
#include "KPlatFile.h"
#include "KPlatSync.h"
#include "KStr.h"
#include "KThread.h"

#if KILN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

struct FILEREC {
  FILEREC *previous;
  FILEREC *next;
  KCritSect lock;
  int32_t refCount;
  char name[KFILE_PATH_SIZE];
  char *diskPath;
  IOStream *stream;     // disk files
  ARCHIVEREC *archive;  // stored files (referenced)
  BlockEntryEx block;
  uint32_t key;
  uint32_t position;
  uint32_t sectorCount;
  uint32_t *offsets;
  bool offsetsLoaded;
  uint8_t *readAhead;
  uint32_t readAheadPosition;
  uint32_t readAheadFill;
  bool crcEnabled;
  uint32_t crc;
  uint32_t crcState;
  uint32_t crcCovered;
  uint8_t *sectorBuffer;  // borrowed from the archive, or the whole decoded single unit
  uint32_t sectorBufferCapacity;
  int64_t cachedSector;
  uint32_t cachedValid;
  // A whole read of a small compressed file: its stored bytes, read at once,
  // for the sector reads of that one read (scratch space of the archive).
  bool windowWanted;
  uint8_t *window;
  uint32_t windowCapacity;
  void *allocation;
};

// --- spare buffers -------------------------------------------------------------

KFileSpares::~KFileSpares() {
  for (uint32_t i = 0; i < count_; ++i) KMEM_FREE(buffers_[i]);
}

uint8_t *KFileSpares::Take(uint32_t bytes, uint32_t *capacity) {
  lock_.Enter();
  for (uint32_t i = 0; i < count_; ++i) {
    if (capacities_[i] < bytes) continue;
    uint8_t *buffer = buffers_[i];
    *capacity = capacities_[i];
    bytes_ -= capacities_[i];
    --count_;
    buffers_[i] = buffers_[count_];
    capacities_[i] = capacities_[count_];
    lock_.Leave();
    return buffer;
  }
  lock_.Leave();
  // The heap's blocks are powers of two behind an 8-byte header, so a
  // buffer may as well fill its block and serve larger requests later.
  *capacity = bytes < KFILE_SPARE_BYTES ? static_cast<uint32_t>(std::bit_ceil(uint64_t{bytes} + 8) - 8) : bytes;
  return static_cast<uint8_t *>(KMEM_ALLOC(*capacity, 0));
}

void KFileSpares::Give(uint8_t *buffer, uint32_t capacity) {
  if (!buffer) return;
  lock_.Enter();
  const bool keep =
      count_ < KFILE_SPARE_SLOTS && ((keepOne_ && count_ == 0) || bytes_ + capacity <= KFILE_SPARE_BYTES);
  if (keep) {
    buffers_[count_] = buffer;
    capacities_[count_] = capacity;
    ++count_;
    bytes_ += capacity;
  }
  lock_.Leave();
  if (!keep) KMEM_FREE(buffer);
}

uint32_t KFileSpares::Count() {
  lock_.Enter();
  const uint32_t count = count_;
  lock_.Leave();
  return count;
}

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kReadAheadSize = 4096;
constexpr uint32_t kMaxUnitBytes = KFILE_LARGEST_UNIT;
constexpr uint32_t kCrcNotVerifiable = 1, kCrcRunning = 2, kCrcComplete = 4;
constexpr uint32_t kLossyMethods = KCOMP_ADPCM_MONO | KCOMP_ADPCM_STEREO;
// The largest stored file that a whole read takes in one read of the archive.
constexpr uint32_t kWindowBytes = 64 * 1024;

KStaticLock g_fileListLock;
KStaticLock g_policyLock;
FILEREC *g_firstFile;
uint32_t g_ioMode = 2;
KFILE_RETRY_PROC g_retry;
KFILE_OPEN_PROC g_openCallback;
uintptr_t g_openValue;

bool Quiet() { return KOptValue(KOPT_QUIET_CORRUPTION) != 0; }

// The standard CRC-32 that zlib's crc32 computes, continued from crc (0 to
// start); libdeflate's, where the build has it, is several times faster.
uint32_t Crc32(uint32_t crc, const void *bytes, uint32_t count) {
#if KILN_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, bytes, count);
#else
  return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef *>(bytes), count));
#endif
}

void ReportCorrupt(const char *where) {
  if (!Quiet()) KErrDisplay(KERR_FILE_CORRUPT, where, KERR_LINE_FILE, nullptr, 0, 1);
}

// --- records -----------------------------------------------------------------

FILEREC *NewFile() {
  FILEREC *file = KFileNewRecord<FILEREC>("FILEREC");
  file->cachedSector = -1;
  return file;
}

void DestroyFile(FILEREC *file) {
  if (file->stream) IOStreamRelease(file->stream);
  if (file->archive) {
    if (file->block.disk.flags & BLOCK_SINGLE_UNIT) {
      KMEM_FREE(file->sectorBuffer);
    } else {
      // The archive keeps the buffer for the next file that reads.
      file->archive->sectorBuffers.Give(file->sectorBuffer, file->sectorBufferCapacity);
    }
    file->archive->scratch.Give(file->window, file->windowCapacity);
    KFileReleaseArchive(file->archive);
  }
  KMEM_FREE(file->offsets);
  KMEM_FREE(file->readAhead);
  KMEM_FREE(file->diskPath);
  KFileFreeRecord(file, "FILEREC");
}

FILEREC *Validate(HKFILE handle) {
  if (!handle) return nullptr;
  g_fileListLock.Enter();
  FILEREC *found = nullptr;
  for (FILEREC *at = g_firstFile; at; at = at->next) {
    if (at == handle) {
      found = at;
      ++at->refCount;
      break;
    }
  }
  g_fileListLock.Leave();
  return found;
}

void Release(FILEREC *file) {
  g_fileListLock.Enter();
  const bool last = --file->refCount == 0;
  if (last) {
    (file->previous ? file->previous->next : g_firstFile) = file->next;
    if (file->next) file->next->previous = file->previous;
  }
  g_fileListLock.Leave();
  if (last) DestroyFile(file);
}

FILEREC *ValidateOrFail(HKFILE handle) {
  FILEREC *file = Validate(handle);
  if (!file) KErrSetLastError(kErrorInvalidHandle);
  return file;
}

// --- reading through the archive's unit ----------------------------------------

// One read of the archive's unit under its I/O lock, with the failure policy.
bool PolicyRead(ARCHIVEREC *archive, void *buffer, uint64_t offset, uint32_t length) {
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t got = 0;
    archive->ioLock.Enter();
    const bool ok = archive->unit->Read(buffer, offset, length, &got);
    archive->ioLock.Leave();
    if (ok && got == length) return true;
    const uint32_t error = ok ? kErrorHandleEof : (KPlatGetLastError() ? KPlatGetLastError() : kErrorHandleEof);
    if (ok) {
      KErrSetLastError(error);
      return false;
    }
    g_policyLock.Enter();
    const uint32_t mode = g_ioMode;
    KFILE_RETRY_PROC retry = g_retry;
    g_policyLock.Leave();
    // Mode 2 asks through the error display; a display that does not let
    // the program go on (suppressed, or already showing) ends the retries.
    const bool again = mode == 1   ? retry && retry(archive->name, error, attempt)
                       : mode == 2 ? KErrDisplay(error, archive->name, KERR_LINE_FILE, nullptr, 0, 1) != 0
                                   : false;
    if (!again) {
      KErrSetLastError(error);
      return false;
    }
  }
}

// The second attempt's read: straight from the archive's file, opened by its
// path for this read alone without buffering, over whole 4096-byte blocks
// of which the asked bytes are copied out.
bool DirectRead(ARCHIVEREC *archive, void *buffer, uint64_t offset, uint32_t length) {
  constexpr uint64_t kBlock = 4096;
  const uint64_t start = offset & ~(kBlock - 1);
  const uint64_t end = (offset + length + kBlock - 1) & ~(kBlock - 1);
  if (end - start > 0xFFFFFFFFu) return false;
  IOFILEUNIT_OPEN open = {archive->diskPath, KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING,
                          KPLAT_FILE_FLAG_NO_BUFFERING};
  IOUnit *unit = IOFileUnitCreate(&open, 0);
  if (!unit) return false;
  auto *blocks = static_cast<uint8_t *>(KMEM_ALLOC(end - start, 0));
  uint32_t got = 0;
  const bool ok = unit->Read(blocks, start, static_cast<uint32_t>(end - start), &got) && got >= offset - start + length;
  if (ok) memcpy(buffer, blocks + (offset - start), length);
  KMEM_FREE(blocks);
  IOUnitRelease(unit);
  return ok;
}

// Reads of the archive's bytes: PolicyRead, or DirectRead on the second
// attempt of a sector read.
using SpanReader = bool (*)(ARCHIVEREC *, void *, uint64_t, uint32_t);

// False when the table is not loaded; *ok false when that was a failed read
// rather than a damaged table.
bool LoadOffsetTable(FILEREC *file, SpanReader read, bool *ok) {
  if (file->offsetsLoaded) return true;
  const uint32_t entries = file->sectorCount + 1;
  // The table lies inside the stored data; nothing larger is allocated.
  if (4ull * entries > file->block.disk.storedSize) return false;
  if (!file->offsets) file->offsets = static_cast<uint32_t *>(KMEM_ALLOC(4ull * entries, 0));
  if (file->window && read == PolicyRead) {
    memcpy(file->offsets, file->window, 4 * entries);
  } else if (!read(file->archive, file->offsets, file->block.disk.dataOffset, 4 * entries)) {
    *ok = false;
    return false;
  }
  if (file->block.disk.flags & BLOCK_ENCRYPTED) DecryptArchiveBlock(file->offsets, 4 * entries, file->key - 1);
  for (uint32_t i = 0; i < file->sectorCount; ++i) {
    // A table that decreases, or runs past the stored data, is read again
    // next time.
    if (file->offsets[i] > file->offsets[i + 1] || file->offsets[i + 1] > file->block.disk.storedSize) return false;
  }
  file->offsetsLoaded = true;
  return true;
}

// For a whole read of a small compressed file whose offset table is not
// loaded yet: all its stored bytes, the table and every sector, in one read
// of the archive rather than one for the table and one or two for the
// sectors. The read is tried once, outside the read policy; when it fails or
// comes back short there is no window and the sector reads go on as usual,
// through the policy.
void LoadWindow(FILEREC *file) {
  const BlockEntry &block = file->block.disk;
  ARCHIVEREC *archive = file->archive;
  if (block.storedSize == 0 || block.storedSize > kWindowBytes ||
      uint64_t{block.dataOffset} + block.storedSize > archive->regionEnd)
    return;
  uint32_t capacity = 0;
  uint8_t *window = archive->scratch.Take(block.storedSize, &capacity);
  uint32_t got = 0;
  archive->ioLock.Enter();
  const bool ok = archive->unit->Read(window, block.dataOffset, block.storedSize, &got);
  archive->ioLock.Leave();
  if (!ok || got != block.storedSize) {
    archive->scratch.Give(window, capacity);
    return;
  }
  file->window = window;
  file->windowCapacity = capacity;
}

// Scratch space of an archive for one sector read, given back on every path.
class ScratchLease {
 public:
  explicit ScratchLease(ARCHIVEREC *archive) : archive_(archive) {}
  ~ScratchLease() { archive_->scratch.Give(buffer_, capacity_); }
  ScratchLease(const ScratchLease &) = delete;
  ScratchLease &operator=(const ScratchLease &) = delete;
  uint8_t *Take(uint32_t bytes) { return buffer_ = archive_->scratch.Take(bytes, &capacity_); }

 private:
  ARCHIVEREC *archive_;
  uint8_t *buffer_ = nullptr;
  uint32_t capacity_ = 0;
};

// The sector read: whole sectors from sector position p into destination.
// Returns the bytes delivered; *ok false when the read failed.
uint32_t SectorRead(FILEREC *file, uint32_t p, uint8_t *destination, uint32_t length, SpanReader read, bool *ok) {
  *ok = true;
  const BlockEntry &block = file->block.disk;
  const uint32_t S = file->archive->sectorSize;
  const bool single = (block.flags & BLOCK_SINGLE_UNIT) != 0;
  const bool compressed = (block.flags & BLOCK_COMPRESSION_MASK) != 0;
  if (p % S) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  if (length == 0) return 0;
  if (p >= block.fileSize) return 0;
  length = std::min(length, block.fileSize - p);
  const uint32_t first = single ? 0 : p / S;
  const uint32_t last = single ? 1 : std::min(file->sectorCount, static_cast<uint32_t>((uint64_t{p} + length + S - 1) / S));
  uint32_t spanStart, spanEnd;
  if (compressed && !single) {
    if (file->windowWanted && !file->offsetsLoaded && !file->window && p == 0 && read == PolicyRead) LoadWindow(file);
    if (!LoadOffsetTable(file, read, ok)) return 0;  // nothing delivered; tried again next time
    spanStart = file->offsets[first];
    spanEnd = file->offsets[last];
  } else if (single) {
    spanStart = 0;
    spanEnd = block.storedSize;
  } else {
    spanStart = p;
    spanEnd = p + length;
  }
  const uint32_t span = spanEnd - spanStart;
  if (uint64_t{block.dataOffset} + spanEnd > file->archive->regionEnd || (!compressed && !single && span > length) ||
      (single && !compressed && block.storedSize < block.fileSize)) {
    *ok = false;
    return 0;
  }
  // The stored bytes: from the window (the table check keeps the span inside
  // it), else read into scratch space when they are to be expanded and
  // straight into the destination when not. Deciphering works in place, so
  // enciphered bytes of the window are copied out first.
  const bool encrypted = (block.flags & BLOCK_ENCRYPTED) != 0;
  const uint8_t *window = file->window && read == PolicyRead ? file->window + spanStart : nullptr;
  ScratchLease scratch(file->archive);
  uint8_t *stored = destination;
  if (compressed || single) stored = window && !encrypted ? nullptr : scratch.Take(span + 4);
  if (window) {
    if (stored) memcpy(stored, window, span);
  } else if (!read(file->archive, stored, uint64_t{block.dataOffset} + spanStart, span)) {
    *ok = false;
    return 0;
  }
  const uint8_t *source = stored ? stored : window;
  // Decipher and expand sector by sector.
  uint32_t in = 0, out = 0;
  for (uint32_t i = first; i < last; ++i) {
    uint32_t storedLength, expanded;
    if (single) {
      storedLength = block.storedSize;
      expanded = block.fileSize;
    } else {
      expanded = (i == file->sectorCount - 1 && block.fileSize % S) ? block.fileSize % S : S;
      storedLength = compressed ? file->offsets[i + 1] - file->offsets[i] : expanded;
    }
    if (encrypted) DecryptArchiveBlock(stored + in, storedLength, file->key + (single ? 0 : i));
    if (!compressed && !single) {
      in += storedLength;
      out += expanded;
      continue;
    }
    if (compressed && storedLength < expanded) {
      if ((block.flags & BLOCK_COMPRESSION_MASK) != BLOCK_COMPRESSED) {
        *ok = false;
        return 0;
      }
      if (file->crcEnabled && file->crcState != kCrcNotVerifiable && storedLength && (source[in] & kLossyMethods))
        file->crcState = kCrcNotVerifiable;
      uint32_t produced = expanded;
      if (!KCompDecompressEx(destination + out, &produced, source + in, storedLength,
                             reinterpret_cast<uintptr_t>(file->archive->name)) ||
          produced != expanded) {
        *ok = false;
        return 0;
      }
    } else {
      memcpy(destination + out, source + in, expanded);
    }
    in += storedLength;
    out += expanded;
  }
  return length;
}

// Sector reads with the damage report.
uint32_t ReadSectors(FILEREC *file, uint32_t p, uint8_t *destination, uint32_t length) {
  bool ok = true;
  uint32_t delivered = SectorRead(file, p, destination, length, PolicyRead, &ok);
  // A failed read of a plain archive is tried once more straight from its
  // file. A stream-ciphered archive's file holds enciphered bytes and a
  // nested archive's offsets count inside its containing file, so reading
  // their file by path would give the wrong bytes: they have no disk path
  // and get one attempt.
  if (!ok && file->archive->diskPath[0]) {
    ok = true;
    delivered = SectorRead(file, p, destination, length, DirectRead, &ok);
  }
  if (!ok) {
    ReportCorrupt(file->archive->name);
    return 0;
  }
  return delivered;
}

// Loads the sector at p into the sector buffer through the one-sector cache.
uint32_t CachedSector(FILEREC *file, uint32_t p) {
  if (file->cachedSector == static_cast<int64_t>(p)) return file->cachedValid;
  const uint32_t S = file->archive->sectorSize;
  uint32_t length = S;
  if (!(file->block.disk.flags & BLOCK_COMPRESSION_MASK)) length = std::min(S, file->block.disk.fileSize - p);
  file->cachedValid = ReadSectors(file, p, file->sectorBuffer, length);
  file->cachedSector = p;
  return file->cachedValid;
}

void FoldCrc(FILEREC *file, uint32_t at, const uint8_t *bytes, uint32_t count) {
  if (!file->crcEnabled || file->crcState == kCrcNotVerifiable) return;
  if (at != file->crcCovered) {
    file->crcState = kCrcNotVerifiable;
    return;
  }
  if (file->crcState == kCrcRunning && count) {
    file->crc = Crc32(file->crc, bytes, count);
    file->crcCovered += count;
  }
}

uint32_t ReadSingleUnit(FILEREC *file, uint32_t a, uint8_t *destination, uint32_t b) {
  const uint32_t size = file->block.disk.fileSize;
  if (a >= size) return 0;
  b = std::min(b, size - a);
  if (!file->sectorBuffer) {
    // The whole unit is decoded in one heap block, which the heap caps
    // below 2 GiB: a larger one is damage, not a file to die on.
    if (size > kMaxUnitBytes || file->block.disk.storedSize > kMaxUnitBytes) {
      ReportCorrupt(file->archive->name);
      return 0;
    }
    file->sectorBuffer = static_cast<uint8_t *>(KMEM_ALLOC(size, 0));
    if (file->crcEnabled) file->crcState = kCrcRunning;
    if (ReadSectors(file, 0, file->sectorBuffer, size) != size) {
      KMEM_FREE(file->sectorBuffer);
      file->sectorBuffer = nullptr;
      return 0;
    }
    file->cachedSector = 0;
    if (file->crcEnabled && file->crcState == kCrcRunning) {
      file->crc = Crc32(0, file->sectorBuffer, size);
      file->crcCovered = size;
    }
  }
  memcpy(destination, file->sectorBuffer + a, b);
  return b;
}

// The pieces of a read in sectors: the rest of the sector that a starts
// in, whole sectors, the start of the sector after them.
uint32_t ReadPieces(FILEREC *file, uint32_t a, uint8_t *destination, uint32_t b) {
  const uint32_t S = file->archive->sectorSize;
  uint32_t total = 0;
  // Head: the rest of a sector that a starts inside.
  if (a % S) {
    const uint32_t sector = a - a % S;
    const uint32_t valid = CachedSector(file, sector);
    const uint32_t inSector = a - sector;
    const uint32_t piece = valid > inSector ? std::min(valid - inSector, b) : 0;
    memcpy(destination, file->sectorBuffer + inSector, piece);
    FoldCrc(file, a, destination, piece);
    total = piece;
    if (valid < S || piece == b) return total;
  }
  // Middle: whole sectors straight into the destination.
  const uint32_t whole = (b - total) / S * S;
  if (whole) {
    const uint32_t got = ReadSectors(file, a + total, destination + total, whole);
    FoldCrc(file, a + total, destination + total, got);
    total += got;
    if (got < whole || total == b) return total;
  }
  if (total == b) return total;
  // Tail: the start of the sector after the middle.
  const uint32_t valid = CachedSector(file, a + total);
  const uint32_t piece = std::min(b - total, valid);
  memcpy(destination + total, file->sectorBuffer, piece);
  FoldCrc(file, a + total, destination + total, piece);
  return total + piece;
}

uint32_t ReadRange(FILEREC *file, uint32_t a, uint8_t *destination, uint32_t b) {
  if (file->block.disk.flags & BLOCK_SINGLE_UNIT) return ReadSingleUnit(file, a, destination, b);
  ARCHIVEREC *archive = file->archive;
  if (!file->sectorBuffer) file->sectorBuffer = archive->sectorBuffers.Take(archive->sectorSize, &file->sectorBufferCapacity);
  const uint32_t size = file->block.disk.fileSize;
  if (a >= size) return 0;
  // Only a read of the whole file may take all its stored bytes at once.
  file->windowWanted = a == 0 && b >= size && (file->block.disk.flags & BLOCK_COMPRESSION_MASK) != 0;
  b = std::min(b, size - a);
  if (file->crcEnabled && a == 0) {
    file->crc = 0;
    file->crcCovered = 0;
    file->crcState = kCrcRunning;
  }
  const uint32_t delivered = ReadPieces(file, a, destination, b);
  file->windowWanted = false;
  archive->scratch.Give(file->window, file->windowCapacity);
  file->window = nullptr;
  return delivered;
}

}  // namespace

// Whether a stored file's size fits what its stored bytes can give: a plain
// file is no larger than them, a compressed sector needs at least its
// offset entry, a compressed single unit stays below the heap's limit.
static bool PlausibleSize(HKFILE handle) {
  FILEREC *file = Validate(handle);
  if (!file) return false;
  const bool plausible =
      !file->archive || file->block.disk.fileSize <= ArchiveEntryLargestSize(file->block.disk, file->archive->sectorSize);
  Release(file);
  return plausible;
}

// --- opening and closing -----------------------------------------------------------

int KFileOpenFile(HKARCHIVE scope, const char *name, uint32_t searchFlags, HKFILE *out) {
  if (!out || !name || !*name) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *out = nullptr;
  InitHashCipherTable();
  ARCHIVEREC *owner = nullptr;
  BlockEntryEx *block = nullptr;
  char path[KFILE_PATH_SIZE];
  const int found = KFileFindFile(scope, name, searchFlags, &owner, nullptr, &block, path);
  if (found != FIND_IN_ARCHIVE && found != FIND_ON_DISK) return 0;
  FILEREC *file = nullptr;
  if (found == FIND_ON_DISK) {
    IOFILEUNIT_OPEN open = {path, KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE,
                            KPLAT_OPEN_EXISTING, KPLAT_FILE_FLAG_SEQUENTIAL_SCAN};
    IOStream *stream = IOStreamCreate(IOFileUnitCreate(&open, 0));
    if (!stream) {
      KErrSetLastError(2);
      return 0;
    }
    file = NewFile();
    file->stream = stream;
    file->diskPath = KStrDup(path, __FILE__, __LINE__);
  } else {
    file = NewFile();
    file->archive = owner;  // the search's reference becomes the file's
    file->block = *block;
    const uint32_t stored =
        block->disk.dataOffset ? block->disk.dataOffset - static_cast<uint32_t>(owner->archiveStart) : 0;
    file->key = ArchiveFileKey(name, stored, block->disk.fileSize, block->disk.flags);
    file->sectorCount = (block->disk.flags & BLOCK_SINGLE_UNIT)
                            ? 1
                            : static_cast<uint32_t>((uint64_t{block->disk.fileSize} + owner->sectorSize - 1) /
                                                    owner->sectorSize);
    file->crcEnabled = block->crc32 != 0 && KOptValue(KOPT_VERIFY_CRC) != 0;
    file->crcState = kCrcNotVerifiable;
  }
  KStrCopy(file->name, name, sizeof file->name);
  g_fileListLock.Enter();
  file->next = g_firstFile;
  if (g_firstFile) g_firstFile->previous = file;
  g_firstFile = file;
  g_fileListLock.Leave();
  *out = file;
  g_policyLock.Enter();
  KFILE_OPEN_PROC callback = g_openCallback;
  uintptr_t value = g_openValue;
  g_policyLock.Leave();
  if (callback) callback(name, value);
  return found;
}

int KFileOpenFileDefault(const char *name, HKFILE *file) {
  return KFileOpenFile(nullptr, name, KFileDefaultSearchFlags(), file);
}

int KFileCloseFile(HKFILE handle) {
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  Release(file);  // the validation
  Release(file);  // the open reference
  return 1;
}

// --- reading ---------------------------------------------------------------------------

// After a piece was delivered: the CRC pass may be complete, the caller
// gets its bytes (from the read-ahead buffer when that was the target) and
// the position moves on unless the read came with its own offset. Returns
// the bytes the caller received.
static uint32_t FinishPiece(FILEREC *file, uint8_t *out, uint32_t remaining, uint32_t delivered, bool viaReadAhead,
                            bool advance) {
  if (file->crcState == kCrcRunning && file->crcCovered == file->block.disk.fileSize) file->crcState = kCrcComplete;
  const uint32_t n = std::min(remaining, delivered);
  if (viaReadAhead) {
    memcpy(out, file->readAhead, n);
    file->readAheadPosition = n;
    file->readAheadFill = delivered;
  } else if (advance) {
    file->readAheadPosition = file->readAheadFill = 0;
  }
  if (advance) file->position += n;
  return n;
}

// A read through the thread: pieces of the request size in order, the last
// one with the event and the completion record. A synchronous read lets go
// of the file's lock while it waits, so that the thread can take it, and
// disposes of its last piece itself; an asynchronous one (an event given)
// leaves every piece to the thread and returns at once.
static uint32_t ThroughThread(FILEREC *file, uint32_t position, uint8_t *target, uint32_t length,
                              KFileCompletion *completion, void *asyncEvent) {
  StartReadThread();
  const uint32_t size = KFileRequestSize();
  const bool async = asyncEvent != nullptr;
  KEvent done(1, 0);
  uint32_t fullBefore = 0;
  REQUEST *last = nullptr;
  for (uint32_t offset = 0; !last; offset += size) {
    const uint32_t piece = std::min(size, length - offset);
    const bool isLast = offset + piece >= length;
    void *event = isLast ? (async ? asyncEvent : done.Get()) : nullptr;
    REQUEST *request = QueueReadRequest(file, position + offset, target + offset, target, piece, 0x7FFFFFFF, !async,
                                        event, async || !isLast, isLast, isLast ? completion : nullptr);
    if (isLast) {
      last = request;
    } else {
      fullBefore += piece;
    }
  }
  if (async) return 0;
  file->lock.Leave();
  done.Wait(KINFINITE);
  file->lock.Enter();
  const uint32_t delivered = fullBefore + KFileRequestDelivered(last);
  KFileDisposeRequest(last);
  return delivered;
}

int KFileRead(HKFILE handle, void *buffer, uint32_t length, uint32_t *bytesRead, KFILE_OVERLAPPED *overlapped) {
  return KFileReadNotify(handle, buffer, length, bytesRead, overlapped, nullptr);
}

int KFileReadNotify(HKFILE handle, void *buffer, uint32_t length, uint32_t *bytesRead, KFILE_OVERLAPPED *overlapped,
                    KFileCompletion *completion) {
  if (bytesRead) *bytesRead = 0;
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  void *event = overlapped ? overlapped->hEvent : nullptr;
  if (length == 0) {
    if (event) KPlatSetEvent(event);
    Release(file);
    return 1;
  }
  if (!buffer) {
    Release(file);
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  file->lock.Enter();
  if (file->stream && !overlapped) {
    done = IOStreamRead(file->stream, out, length);
  } else {
    // Unread bytes of the read-ahead buffer first.
    const uint32_t unread = file->readAheadFill - file->readAheadPosition;
    if (unread && !overlapped) {
      const uint32_t piece = std::min(unread, length);
      memcpy(out, file->readAhead + file->readAheadPosition, piece);
      file->readAheadPosition += piece;
      file->position += piece;
      done = piece;
    }
    if (done < length) {
      const uint32_t remaining = length - done;
      // Without a record a small read fills the read-ahead buffer up to the
      // sector's end; with one the caller's buffer takes the whole read. So
      // does a small read that runs to the file's end, as nothing would be
      // left in the buffer for a later read.
      const uint32_t S = file->archive ? file->archive->sectorSize : kReadAheadSize;
      const uint32_t toBoundary = std::min(S - file->position % S, kReadAheadSize);
      const bool toEnd = file->archive && uint64_t{file->position} + remaining >= file->block.disk.fileSize;
      const bool viaReadAhead = !overlapped && remaining < toBoundary && !toEnd;
      // The buffer is made when a read first needs it.
      if (viaReadAhead && !file->readAhead) file->readAhead = static_cast<uint8_t *>(KMEM_ALLOC(kReadAheadSize, 0));
      uint8_t *target = viaReadAhead ? file->readAhead : out + done;
      const uint32_t want = viaReadAhead ? toBoundary : remaining;
      const uint32_t position = overlapped ? overlapped->Offset : file->position;
      if (file->stream || file->archive->readThread) {
        if (overlapped) {
          // Every piece goes to the thread; the event says when it is done.
          if (!event) event = KPlatCreateEvent(1, 0);
          ThroughThread(file, position, target, want, completion, event);
          if (event != overlapped->hEvent) KPlatCloseHandle(event);
          file->lock.Leave();
          Release(file);
          return 1;
        }
        const uint32_t delivered = ThroughThread(file, position, target, want, completion, nullptr);
        done += FinishPiece(file, out + done, remaining, delivered, viaReadAhead, true);
      } else {
        const uint32_t delivered = ReadRange(file, position, target, want);
        if (event) KPlatSetEvent(event);
        done += FinishPiece(file, out + done, remaining, delivered, viaReadAhead, !overlapped);
      }
    }
  }
  int result = 1;
  if (done < length) {
    KErrSetLastError(kErrorHandleEof);
    result = 0;
  } else if (file->crcEnabled && file->crcState == kCrcComplete && file->crc != file->block.crc32) {
    ReportCorrupt(file->name);
    KErrSetLastError(KERR_FILE_CORRUPT);
    result = 0;
  }
  file->lock.Leave();
  if (bytesRead) *bytesRead = done;
  Release(file);
  return result;
}

uint32_t KFileSeek(HKFILE handle, int32_t distance, int32_t *highPart, uint32_t method) {
  if (highPart && *highPart != 0) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0xFFFFFFFF;
  }
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0xFFFFFFFF;
  file->lock.Enter();
  uint32_t result;
  if (file->stream) {
    result = static_cast<uint32_t>(IOStreamSeek(file->stream, distance, method));
  } else {
    int64_t base = method == 1 ? file->position : method == 2 ? file->block.disk.fileSize : 0;
    if (method <= 2) {
      int64_t target = base + distance;
      file->position = static_cast<uint32_t>(std::clamp<int64_t>(target, 0, 0xFFFFFFFFll));
    }
    file->readAheadPosition = file->readAheadFill = 0;
    result = file->position;
  }
  file->lock.Leave();
  Release(file);
  return result;
}

// --- queries ----------------------------------------------------------------------------

uint32_t KFileGetSize(HKFILE handle, uint32_t *highPart) {
  if (highPart) *highPart = 0;
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0xFFFFFFFF;
  uint64_t size = file->block.disk.fileSize;
  if (file->stream && !IOStreamGetSize(file->stream, &size)) size = 0xFFFFFFFF;
  Release(file);
  return static_cast<uint32_t>(size);
}

uint32_t KFileGetCompressedSize(HKFILE handle, uint32_t *highPart) {
  if (highPart) *highPart = 0;
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  const uint32_t size = file->stream ? 0 : file->block.disk.storedSize;
  Release(file);
  return size;
}

uint32_t KFileGetArchiveOffset(HKFILE handle) {
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0xFFFFFFFF;
  const uint32_t offset = file->stream ? 0 : file->block.disk.dataOffset;
  Release(file);
  return offset;
}

int KFileGetFileTime(HKFILE handle, uint32_t time[2]) {
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  const bool stored = !file->stream && time;
  if (stored) {
    time[0] = file->block.timeLow;
    time[1] = file->block.timeHigh;
  }
  Release(file);
  if (!stored) KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
  return stored;
}

uint32_t KFileGetCrc(HKFILE handle) {
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  const uint32_t crc = file->stream ? 0 : file->block.crc32;
  Release(file);
  return crc;
}

int KFileGetMd5(HKFILE handle, uint8_t digest[16]) {
  if (!digest) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  memcpy(digest, file->block.md5, 16);
  Release(file);
  static const uint8_t kZero[16] = {};
  return memcmp(digest, kZero, 16) != 0;
}

// Copies the requested name, or with preferPath a disk file's path.
static int CopyFileName(HKFILE handle, char *buffer, uint32_t size, bool preferPath) {
  if (!buffer || !size) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  KStrCopy(buffer, preferPath && file->diskPath ? file->diskPath : file->name, size);
  Release(file);
  return 1;
}

int KFileGetFileName(HKFILE handle, char *buffer, uint32_t size) { return CopyFileName(handle, buffer, size, false); }
int KFileGetFilePath(HKFILE handle, char *buffer, uint32_t size) { return CopyFileName(handle, buffer, size, true); }

int KFileGetFileArchive(HKFILE handle, HKARCHIVE *archive) {
  if (!archive) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  FILEREC *file = ValidateOrFail(handle);
  if (!file) return 0;
  *archive = file->archive;
  Release(file);
  return 1;
}

// --- whole files ----------------------------------------------------------------------------

int KFileLoadFileFrom(HKARCHIVE scope, const char *name, void **buffer, uint32_t *size, uint32_t extra,
                      uint32_t searchFlags, KFILE_OVERLAPPED *overlapped) {
  if (!name || !buffer) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *buffer = nullptr;
  if (size) *size = 0;
  HKFILE file = nullptr;
  if (!KFileOpenFile(scope, name, searchFlags, &file)) return 0;
  const uint32_t length = KFileGetSize(file, nullptr);
  // The size comes from the archive: a stored file larger than its stored
  // bytes can expand to is damage, and no block is allocated for it.
  int ok = length != 0xFFFFFFFF && uint64_t{length} + extra < kMaxUnitBytes && PlausibleSize(file);
  if (!ok) KErrSetLastError(KERR_FILE_CORRUPT);
  uint8_t *data = nullptr;
  if (ok) {
    data = static_cast<uint8_t *>(KMEM_ALLOC(uint64_t{length} + extra ? uint64_t{length} + extra : 1, 0));
    ok = KFileRead(file, data, length, nullptr, overlapped);
  }
  KFileCloseFile(file);
  if (!ok) {
    KMEM_FREE(data);
    return 0;
  }
  memset(data + length, 0, extra);
  *buffer = data;
  if (size) *size = length;
  return 1;
}

int KFileLoadFile(const char *name, void **buffer, uint32_t *size, uint32_t extra, KFILE_OVERLAPPED *overlapped) {
  return KFileLoadFileFrom(nullptr, name, buffer, size, extra, KFileDefaultSearchFlags(), overlapped);
}

int KFileUnloadFile(void *buffer) {
  if (!buffer) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  KMEM_FREE(buffer);
  return 1;
}

uint32_t KFileComputeDiskFileCrc(const char *path) {
  if (!path || !*path) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  IOFILEUNIT_OPEN open = {path, KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE,
                          KPLAT_OPEN_EXISTING, KPLAT_FILE_FLAG_SEQUENTIAL_SCAN};
  IOStream *stream = IOStreamCreate(IOFileUnitCreate(&open, 0));
  uint64_t size = 0;
  if (!stream || !IOStreamGetSize(stream, &size)) {
    if (stream) IOStreamRelease(stream);
    return 0;
  }
  constexpr uint32_t kPiece = 32768;
  auto *piece = static_cast<uint8_t *>(KMEM_ALLOC(kPiece, 0));
  uint32_t crc = 0;
  bool ok = true;
  for (uint64_t done = 0; ok && done < size;) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - done));
    ok = IOStreamRead(stream, piece, want) == want;
    if (ok) crc = Crc32(crc, piece, want);
    done += want;
  }
  KMEM_FREE(piece);
  IOStreamRelease(stream);
  return ok ? crc : 0;
}

int KFileComputeMd5(const void *data, uint32_t length, uint8_t digest[16]) {
  if (!data || !length || !digest) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  KMD5_CONTEXT context;
  MD5Init(&context);
  MD5Update(&context, data, length);
  MD5Final(&context, digest);
  static const uint8_t kZero[16] = {};
  return memcmp(digest, kZero, 16) != 0;
}

int KFileSetIoErrorPolicy(uint32_t mode, KFILE_RETRY_PROC retry) {
  g_policyLock.Enter();
  g_ioMode = mode;
  g_retry = retry;
  g_policyLock.Leave();
  return 1;
}

int KFileSetOpenCallback(KFILE_OPEN_PROC callback, uintptr_t value) {
  g_policyLock.Enter();
  g_openCallback = callback;
  g_openValue = value;
  g_policyLock.Leave();
  return 1;
}

ARCHIVEREC *KFileStoredFileInfo(HKFILE handle, BlockEntryEx *block) {
  FILEREC *file = Validate(handle);
  if (!file) return nullptr;
  ARCHIVEREC *archive = file->archive;
  if (archive && block) *block = file->block;
  Release(file);
  return archive;
}

void KFileAddFileReference(FILEREC *file) {
  g_fileListLock.Enter();
  ++file->refCount;
  g_fileListLock.Leave();
}

void KFileReleaseFile(FILEREC *file) { Release(file); }

void KFilePieceOrder(FILEREC *file, uint32_t position, ARCHIVEREC **archive, uint32_t *sortPosition,
                     uint32_t *sectorSize) {
  *archive = file->archive;
  *sortPosition = file->archive ? file->block.disk.dataOffset + position / 2 : position;
  *sectorSize = file->archive ? file->archive->sectorSize : 4096;
}

uint32_t KFileServePiece(FILEREC *file, uint32_t position, uint8_t *destination, uint32_t length,
                         KFileCompletion *completion, uint8_t *bufferStart) {
  file->lock.Enter();
  uint32_t delivered;
  if (file->stream) {
    IOStreamSeek(file->stream, position, 0);
    delivered = IOStreamRead(file->stream, destination, length);
  } else {
    delivered = ReadRange(file, position, destination, length);
    if (file->crcState == kCrcRunning && file->crcCovered == file->block.disk.fileSize) file->crcState = kCrcComplete;
  }
  if (completion && completion->routine) {
    if (file->crcEnabled && file->crcState == kCrcComplete && file->crc != file->block.crc32) ReportCorrupt(file->name);
    file->lock.Leave();
    completion->routine(bufferStart, static_cast<uint32_t>(destination + delivered - bufferStart), completion);
  } else {
    file->lock.Leave();
  }
  return delivered;
}

int KFileHoldFile(HKFILE handle) { return Validate(handle) != nullptr; }

void KFileCloseAllFiles() {
  g_fileListLock.Enter();
  while (FILEREC *file = g_firstFile) {
    g_firstFile = file->next;
    if (g_firstFile) g_firstFile->previous = nullptr;
    KErrReportLeak("HKFILE", file->name);
    g_fileListLock.Leave();
    DestroyFile(file);
    g_fileListLock.Enter();
  }
  g_fileListLock.Leave();
}
