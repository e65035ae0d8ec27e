// KZip.cpp - the zip reader: end-record search, the central directory read
// into one process-wide name directory, and streams over stored and
// raw-deflate entries.
//
// Everything the file says is checked before it is used: each record must
// lie inside the file, each entry's data must end inside the file, and names
// must fit their 256-byte fields. Reads go through KPlatReadFileAt, so the
// streams of one archive never disturb each other's file position.
#include "KZip.h"

#include <cstring>
#include <memory>
#include <utility>
#include <zlib.h>

#include "KMem.h"
#include "KStr.h"
#include "KPlatFile.h"
#include "stpl.h"

namespace {

constexpr const char *KZIP_TAG = "KZip";
constexpr uint32_t KZIP_NAME_SIZE = 256;        // name fields, NUL included
constexpr uint32_t KZIP_INPUT_SIZE = 4096;      // compressed bytes per refill
constexpr uint32_t KZIP_END_SIZE = 22;          // end of central directory record
constexpr uint32_t KZIP_CENTRAL_SIZE = 46;      // central directory file header
constexpr uint32_t KZIP_LOCAL_SIZE = 30;        // local file header
constexpr uint32_t KZIP_END_SEARCH = 65535 + KZIP_END_SIZE + 1;  // longest comment + record + 1
constexpr uint32_t KZIP_CENTRAL_WINDOW = 32768;  // read-ahead for the central directory
constexpr uint32_t KZIP_SIG_END = 0x06054B50;
constexpr uint32_t KZIP_SIG_CENTRAL = 0x02014B50;
constexpr uint32_t KZIP_SIG_LOCAL = 0x04034B50;
constexpr uint32_t KZIP_METHOD_STORED = 0;
constexpr uint32_t KZIP_METHOD_DEFLATED = 8;
// Bucket table limits and the long-chain score that makes it grow.
constexpr uint32_t KZIP_FIRST_MASK = 3;
constexpr uint32_t KZIP_LAST_MASK = 8191;
constexpr uint32_t KZIP_SCORE_DECAY = 3;
constexpr uint32_t KZIP_SCORE_LIMIT = 13;
// Deflate turns one bit into at most 258 bytes, so no stream expands more
// than 1032 times; a larger declared size is a lie, not a reason to allocate.
constexpr uint64_t KZIP_MAX_RATIO = 1032;
constexpr uint64_t KZIP_MAX_BLOCK = 0x7FFFFFF8;  // the heap's largest block

constexpr size_t KZIP_KEPT_SCRATCH = 1 << 20;  // largest load scratch block kept

constexpr uint32_t KZIP_BROKEN = 0x1;
constexpr uint32_t KZIP_INFLATING = 0x4;  // a zlib inflate state is live
constexpr uint32_t KZIP_ENDED = 0x8;      // the deflate stream reached its end

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

struct ZipFileDirEntry {
  uint32_t hash;
  TSLink<ZipFileDirEntry> bucketLink;
  TSLink<ZipFileDirEntry> allLink;
  ZipFileArchive *archive;
  char name[KZIP_NAME_SIZE];
  uint64_t dataOffset;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint32_t method;
};

struct ZipFileStream {
  ZipFileDirEntry *entry;  // null once the archive was closed under it
  uint32_t flags;
  uint32_t position;
  uint32_t consumed;
  uint32_t produced;
  z_stream zlib;
  TSLink<ZipFileStream> archiveLink;
  ZipFileArchive *archive;
  uint8_t input[KZIP_INPUT_SIZE];
};

struct ZipFileArchive {
  KPLAT_FILE file;
  uint64_t fileSize;
  char path[KZIP_NAME_SIZE];
  TSLink<ZipFileArchive> link;
  TSExplicitList<ZipFileStream, &ZipFileStream::archiveLink> streams;
};

namespace {

using EntryList = TSExplicitList<ZipFileDirEntry, &ZipFileDirEntry::allLink>;
using Bucket = TSExplicitList<ZipFileDirEntry, &ZipFileDirEntry::bucketLink>;
using ArchiveList = TSExplicitList<ZipFileArchive, &ZipFileArchive::link>;

// --- the directory ------------------------------------------------------------------

struct ZipDirectory {
  EntryList all;
  Bucket *buckets = nullptr;
  uint32_t mask = 0xFFFFFFFF;  // no table yet
  uint32_t score = 0;
  ArchiveList archives;

  // Inflate states and scratch memory kept between calls; see KZipCloseFile
  // and KZipLoadFile.
  ZipFileStream *spareStream = nullptr;
  z_stream loadInflate{};
  bool loadInflateLive = false;
  uint8_t *loadScratch = nullptr;  // compressed bytes of a load, kept when small
  uint32_t loadScratchSize = 0;

  ~ZipDirectory();

  void FreeTable() {
    if (!buckets) return;
    std::destroy_n(buckets, mask + 1);
    KMEM_FREE(buckets);
    buckets = nullptr;
  }

  void MakeTable(uint32_t count) {
    buckets = static_cast<Bucket *>(KMemAlloc(sizeof(Bucket) * count, KZIP_TAG, __LINE__, KMEM_ZERO));
    for (uint32_t i = 0; i < count; ++i) std::construct_at(buckets + i);
    mask = count - 1;
  }

  // Doubles the table, moving every entry in bucket order (chain order
  // within a bucket), so entries of one name keep the order they came in.
  void Grow() {
    score = 0;
    Bucket moving;
    for (uint32_t b = 0; b <= mask; ++b)
      while (ZipFileDirEntry *entry = buckets[b].PopHead()) moving.LinkToTail(entry);
    uint32_t count = (mask + 1) * 2;
    FreeTable();
    MakeTable(count);
    while (ZipFileDirEntry *entry = moving.PopHead()) buckets[entry->hash & mask].LinkToTail(entry);
  }

  // Each insertion lowers the score a little and each entry in the chain
  // about to grow raises it, so only chains that stay long trigger growth.
  void MaybeGrow(uint32_t bucket) {
    if (mask >= KZIP_LAST_MASK) return;
    score = score > KZIP_SCORE_DECAY ? score - KZIP_SCORE_DECAY : 0;
    for (ZipFileDirEntry *entry = buckets[bucket].Head(); entry; entry = Bucket::Next(entry)) {
      if (++score > KZIP_SCORE_LIMIT) {
        Grow();
        return;
      }
    }
  }

  void Add(ZipFileDirEntry *entry) {
    if (!buckets) MakeTable(KZIP_FIRST_MASK + 1);
    MaybeGrow(entry->hash & mask);
    buckets[entry->hash & mask].LinkToTail(entry);
    all.LinkToTail(entry);
  }

  void Remove(ZipFileDirEntry *entry) {
    buckets[entry->hash & mask].Unlink(entry);
    all.Unlink(entry);
    KMEM_FREE(entry);
  }

  ZipFileDirEntry *Find(const char *name) const {
    if (!name || !buckets) return nullptr;
    uint32_t hash = KStrHashName(name);
    for (ZipFileDirEntry *entry = buckets[hash & mask].Head(); entry; entry = Bucket::Next(entry))
      if (entry->hash == hash && KStrCmpI(entry->name, name, KSTR_UNBOUNDED) == 0) return entry;
    return nullptr;
  }

  void RemoveEntriesOf(const ZipFileArchive *archive) {
    for (ZipFileDirEntry *entry : all)
      if (entry->archive == archive) Remove(entry);
  }
};

ZipDirectory g_zip;

ZipDirectory::~ZipDirectory() {
  while (ZipFileDirEntry *entry = all.PopHead()) KMEM_FREE(entry);
  FreeTable();
  if (spareStream) {
    inflateEnd(&spareStream->zlib);
    KMEM_FREE(spareStream);
  }
  if (loadInflateLive) inflateEnd(&loadInflate);
  if (loadScratch) KMEM_FREE(loadScratch);
}

// Room for `size` compressed bytes: the kept scratch block when it is large
// enough, else a new block that is kept if it is small.
uint8_t *TakeScratch(uint32_t size) {
  if (size <= g_zip.loadScratchSize) return std::exchange(g_zip.loadScratch, nullptr);
  return static_cast<uint8_t *>(KMemAlloc(size, KZIP_TAG, __LINE__, 0));
}

void GiveScratch(uint8_t *block) {
  size_t size = KMemGetSize(block, __FILE__, __LINE__);
  if (g_zip.loadScratch || size > KZIP_KEPT_SCRATCH) {
    KMEM_FREE(block);
    return;
  }
  g_zip.loadScratch = block;
  g_zip.loadScratchSize = static_cast<uint32_t>(size);
}

// --- reading the file ------------------------------------------------------------------

// Exactly `count` bytes at `offset`, or false.
bool ReadExact(const ZipFileArchive *archive, uint64_t offset, void *buffer, uint32_t count) {
  if (offset > archive->fileSize || count > archive->fileSize - offset) return false;
  uint32_t got = 0;
  return KPlatReadFileAt(archive->file, buffer, count, offset, &got) && got == count;
}

// The central directory is read record by record through a read-ahead
// window, so thousands of small records cost a few large reads.
struct CentralReader {
  const ZipFileArchive *archive;
  uint64_t windowStart = 0;
  uint32_t windowLength = 0;
  uint8_t window[KZIP_CENTRAL_WINDOW];

  bool Read(uint64_t offset, void *out, uint32_t count) {
    if (offset < windowStart || offset + count > windowStart + windowLength) {
      if (offset > archive->fileSize || count > archive->fileSize - offset) return false;
      uint64_t left = archive->fileSize - offset;
      uint32_t length = left < KZIP_CENTRAL_WINDOW ? static_cast<uint32_t>(left) : KZIP_CENTRAL_WINDOW;
      if (!ReadExact(archive, offset, window, length)) return false;
      windowStart = offset;
      windowLength = length;
    }
    memcpy(out, window + (offset - windowStart), count);
    return true;
  }
};

struct EndRecord {
  uint32_t thisDisk, directoryDisk, entriesHere, entriesTotal;
  uint64_t directoryOffset;
};

// A candidate end record is taken when its comment ends inside the file, its
// central directory lies before it, and (with entries) that directory starts
// with a central header. The search runs from the end back, so an end record
// inside an entry's data (a stored zip in a zip) loses to the real one.
bool FindEndRecord(const ZipFileArchive *archive, EndRecord *record) {
  uint64_t size = archive->fileSize;
  if (size < KZIP_END_SIZE) return false;
  uint64_t start = size > KZIP_END_SEARCH ? size - KZIP_END_SEARCH : 0;
  auto length = static_cast<uint32_t>(size - start);
  auto *tail = static_cast<uint8_t *>(KMemAlloc(length, KZIP_TAG, __LINE__, 0));
  bool found = false;
  if (ReadExact(archive, start, tail, length)) {
    for (uint32_t at = length - KZIP_END_SIZE + 1; at-- > 0 && !found;) {
      const uint8_t *p = tail + at;
      if (Get32(p) != KZIP_SIG_END) continue;
      uint64_t position = start + at;
      uint64_t directorySize = Get32(p + 12), directoryOffset = Get32(p + 16);
      if (position + KZIP_END_SIZE + Get16(p + 20) > size) continue;
      if (directoryOffset + directorySize > position) continue;
      uint32_t entries = Get16(p + 10);
      if (entries) {
        uint8_t signature[4];
        if (!ReadExact(archive, directoryOffset, signature, 4) || Get32(signature) != KZIP_SIG_CENTRAL) continue;
      }
      *record = EndRecord{Get16(p + 4), Get16(p + 6), Get16(p + 8), entries, directoryOffset};
      found = true;
    }
  }
  KMEM_FREE(tail);
  return found;
}

// Copies a name of `length` bytes into a name field with '\' for '/'.
// Names that would not fit, or that hold a NUL, are refused rather than cut.
bool TakeName(char (&field)[KZIP_NAME_SIZE], const uint8_t *source, uint32_t length) {
  if (length >= KZIP_NAME_SIZE || memchr(source, 0, length)) return false;
  for (uint32_t i = 0; i < length; ++i) field[i] = source[i] == '/' ? '\\' : static_cast<char>(source[i]);
  field[length] = 0;
  return true;
}

// Reads the central header at *offset and its local header, and adds the
// entry. *offset moves to the next central header.
bool ReadEntry(ZipFileArchive *archive, CentralReader *central, uint64_t *offset) {
  uint8_t header[KZIP_CENTRAL_SIZE];
  uint8_t rawName[KZIP_NAME_SIZE];
  char name[KZIP_NAME_SIZE];
  if (!central->Read(*offset, header, KZIP_CENTRAL_SIZE) || Get32(header) != KZIP_SIG_CENTRAL) return false;
  uint32_t method = Get16(header + 10);
  uint32_t compressedSize = Get32(header + 20), uncompressedSize = Get32(header + 24);
  uint32_t nameLength = Get16(header + 28);
  uint64_t localOffset = Get32(header + 42);
  if (method != KZIP_METHOD_STORED && method != KZIP_METHOD_DEFLATED) return false;
  if (nameLength >= KZIP_NAME_SIZE || !central->Read(*offset + KZIP_CENTRAL_SIZE, rawName, nameLength)) return false;
  if (!TakeName(name, rawName, nameLength)) return false;
  if (method == KZIP_METHOD_STORED && compressedSize != uncompressedSize) return false;
  *offset += KZIP_CENTRAL_SIZE + nameLength + Get16(header + 30) + Get16(header + 32);

  // The local header and its name in one read: at most 30 + 255 bytes.
  uint8_t local[KZIP_LOCAL_SIZE + KZIP_NAME_SIZE];
  if (localOffset > archive->fileSize) return false;
  uint64_t left = archive->fileSize - localOffset;
  uint32_t want = left < sizeof local ? static_cast<uint32_t>(left) : static_cast<uint32_t>(sizeof local);
  if (want < KZIP_LOCAL_SIZE || !ReadExact(archive, localOffset, local, want)) return false;
  if (Get32(local) != KZIP_SIG_LOCAL) return false;
  uint32_t localNameLength = Get16(local + 26);
  char localName[KZIP_NAME_SIZE];
  if (KZIP_LOCAL_SIZE + localNameLength > want) return false;
  if (!TakeName(localName, local + KZIP_LOCAL_SIZE, localNameLength) || strcmp(localName, name) != 0) return false;
  uint64_t dataOffset = localOffset + KZIP_LOCAL_SIZE + localNameLength + Get16(local + 28);
  if (dataOffset > archive->fileSize || compressedSize > archive->fileSize - dataOffset) return false;

  auto *entry = static_cast<ZipFileDirEntry *>(KMemAlloc(sizeof(ZipFileDirEntry), KZIP_TAG, __LINE__, KMEM_ZERO));
  memcpy(entry->name, name, nameLength + 1);
  entry->hash = KStrHashName(entry->name);
  entry->archive = archive;
  entry->dataOffset = dataOffset;
  entry->compressedSize = compressedSize;
  entry->uncompressedSize = uncompressedSize;
  entry->method = method;
  g_zip.Add(entry);
  return true;
}

bool ReadDirectory(ZipFileArchive *archive) {
  EndRecord end{};
  if (!FindEndRecord(archive, &end)) return false;
  if (end.thisDisk != end.directoryDisk || end.entriesHere != end.entriesTotal) return false;
  auto central = std::make_unique<CentralReader>();
  central->archive = archive;
  uint64_t offset = end.directoryOffset;
  for (uint32_t i = 0; i < end.entriesTotal; ++i)
    if (!ReadEntry(archive, central.get(), &offset)) return false;
  return true;
}

void FreeArchive(ZipFileArchive *archive) {
  if (archive->file != KPLAT_INVALID_FILE) KPlatCloseFile(archive->file);
  g_zip.RemoveEntriesOf(archive);
  g_zip.archives.Unlink(archive);
  std::destroy_at(archive);
  KMEM_FREE(archive);
}

// --- inflation ----------------------------------------------------------------------------

voidpf ZipAlloc(voidpf, uInt items, uInt size) {
  return KMemAlloc(static_cast<size_t>(items) * size, KZIP_TAG, __LINE__, KMEM_ZERO);
}
void ZipFree(voidpf, voidpf address) { KMEM_FREE(address); }

bool StartInflate(z_stream *zlib) {
  *zlib = z_stream{};
  zlib->zalloc = ZipAlloc;
  zlib->zfree = ZipFree;
  return inflateInit2(zlib, -MAX_WBITS) == Z_OK;
}

void EndInflate(ZipFileStream *stream) {
  if (stream->flags & KZIP_INFLATING) inflateEnd(&stream->zlib);
  stream->flags &= ~KZIP_INFLATING;
}

int Break(ZipFileStream *stream, uint32_t *bytesRead) {
  EndInflate(stream);
  stream->flags |= KZIP_BROKEN;
  if (bytesRead) *bytesRead = 0;
  return 0;
}

// Inflates up to `length` bytes into `out`, refilling the input from the
// file as needed. Stores the bytes made; false on corrupt data, a failed
// read, or compressed data that ends before the deflate stream does. Stops
// early, successfully, only at the end of the deflate stream.
bool InflateInto(ZipFileStream *stream, uint8_t *out, uint32_t length, uint32_t *made) {
  const ZipFileDirEntry *entry = stream->entry;
  z_stream &zlib = stream->zlib;
  zlib.next_out = out;
  zlib.avail_out = length;
  while (zlib.avail_out && !(stream->flags & KZIP_ENDED)) {
    if (zlib.avail_in == 0 && stream->consumed < entry->compressedSize) {
      uint32_t left = entry->compressedSize - stream->consumed;
      uint32_t refill = left < KZIP_INPUT_SIZE ? left : KZIP_INPUT_SIZE;
      if (!ReadExact(entry->archive, entry->dataOffset + stream->consumed, stream->input, refill)) return false;
      stream->consumed += refill;
      zlib.next_in = stream->input;
      zlib.avail_in = refill;
    }
    uint32_t before = zlib.avail_out;
    int result = inflate(&zlib, Z_SYNC_FLUSH);
    stream->produced += before - zlib.avail_out;
    if (result == Z_STREAM_END) stream->flags |= KZIP_ENDED;
    // Z_BUF_ERROR means no progress: with the input used up, the data ended early.
    else if (result != Z_OK) return false;
  }
  *made = length - zlib.avail_out;
  return true;
}

int ReadStored(ZipFileStream *stream, uint8_t *buffer, uint32_t count, uint32_t *bytesRead) {
  const ZipFileDirEntry *entry = stream->entry;
  uint32_t got = 0;
  if (!KPlatReadFileAt(entry->archive->file, buffer, count, entry->dataOffset + stream->position, &got))
    return Break(stream, bytesRead);
  stream->position += got;
  if (bytesRead) *bytesRead = got;
  return 1;
}

int ReadDeflated(ZipFileStream *stream, uint8_t *buffer, uint32_t count, uint32_t *bytesRead) {
  if (!(stream->flags & KZIP_INFLATING)) return Break(stream, bytesRead);
  // A forward seek left decoded bytes to drop; the caller's buffer holds them.
  while (stream->produced < stream->position) {
    uint32_t skip = stream->position - stream->produced;
    uint32_t made = 0;
    if (!InflateInto(stream, buffer, skip < count ? skip : count, &made) || made == 0)
      return Break(stream, bytesRead);
  }
  uint32_t made = 0;
  if (!InflateInto(stream, buffer, count, &made) || made < count) return Break(stream, bytesRead);
  stream->position += made;
  if (bytesRead) *bytesRead = made;
  return 1;
}

}  // namespace

// --- archives -------------------------------------------------------------------------------

ZipFileArchive *KZipOpenArchive(const char *path) {
  if (!path || strlen(path) >= KZIP_NAME_SIZE) return nullptr;
  auto *archive = static_cast<ZipFileArchive *>(KMemAlloc(sizeof(ZipFileArchive), "ZipFileArchive", -2, KMEM_ZERO));
  std::construct_at(archive);
  g_zip.archives.LinkToTail(archive);
  KStrCopy(archive->path, path, sizeof archive->path);
  archive->file = KPlatCreateFile(path, KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING, 0);
  if (archive->file == KPLAT_INVALID_FILE || !KPlatGetFileSize(archive->file, &archive->fileSize) ||
      !ReadDirectory(archive)) {
    FreeArchive(archive);
    return nullptr;
  }
  return archive;
}

int KZipCloseArchive(ZipFileArchive *archive) {
  if (!archive) return 0;
  // Streams keep their memory until KZipCloseFile but lose their entry.
  while (ZipFileStream *stream = archive->streams.PopHead()) {
    EndInflate(stream);
    stream->flags |= KZIP_BROKEN;
    stream->entry = nullptr;
    stream->archive = nullptr;
  }
  FreeArchive(archive);
  return 1;
}

int KZipFileExists(const char *name) { return g_zip.Find(name) ? 1 : 0; }

int KZipEnumFiles(ZipFileArchive *archive, KZIP_ENUM_CALLBACK callback, void *parameter) {
  if (!callback) return 0;
  for (ZipFileDirEntry *entry : g_zip.all)
    if ((!archive || entry->archive == archive) && !callback(entry->name, parameter)) break;
  return 1;
}

// --- streams ------------------------------------------------------------------------------------

ZipFileStream *KZipOpenFile(const char *name, ZipFileArchive *archive) {
  ZipFileDirEntry *entry = g_zip.Find(name);
  if (!entry || (archive && entry->archive != archive)) return nullptr;
  ZipFileStream *stream = nullptr;
  if (entry->method == KZIP_METHOD_DEFLATED && g_zip.spareStream) {
    // A closed stream's inflate state serves again after a reset, which
    // spares the heap two allocations (state and window) per file.
    stream = std::exchange(g_zip.spareStream, nullptr);
    inflateReset(&stream->zlib);
    stream->zlib.avail_in = 0;
    stream->flags = KZIP_INFLATING;
    stream->position = stream->consumed = stream->produced = 0;
    stream->archiveLink = {};
    stream->entry = entry;
    stream->archive = entry->archive;
    entry->archive->streams.LinkToTail(stream);
    return stream;
  }
  stream = static_cast<ZipFileStream *>(KMemAlloc(sizeof(ZipFileStream), KZIP_TAG, __LINE__, KMEM_ZERO));
  stream->entry = entry;
  if (entry->method == KZIP_METHOD_DEFLATED) {
    if (!StartInflate(&stream->zlib)) {
      KMEM_FREE(stream);
      return nullptr;
    }
    stream->flags |= KZIP_INFLATING;
  }
  stream->archive = entry->archive;
  entry->archive->streams.LinkToTail(stream);
  return stream;
}

int KZipCloseFile(ZipFileStream *stream) {
  if (!stream) return 0;
  if (stream->archive) stream->archive->streams.Unlink(stream);
  // One closed stream with a live inflate state is kept for the next open.
  if ((stream->flags & KZIP_INFLATING) && !g_zip.spareStream) {
    stream->entry = nullptr;
    stream->archive = nullptr;
    g_zip.spareStream = stream;
    return 1;
  }
  EndInflate(stream);
  KMEM_FREE(stream);
  return 1;
}

int KZipSetFilePointer(ZipFileStream *stream, uint32_t offset, uint32_t origin) {
  if (!stream || (stream->flags & KZIP_BROKEN) || !stream->entry) return 0;
  const ZipFileDirEntry *entry = stream->entry;
  uint32_t target = origin == KZIP_FILE_BEGIN     ? offset
                    : origin == KZIP_FILE_CURRENT ? stream->position + offset
                    : origin == KZIP_FILE_END     ? entry->uncompressedSize + offset
                                                  : 0;
  if (target > entry->uncompressedSize) return Break(stream, nullptr);
  // Bytes not yet decoded are reached by inflating forward; bytes already
  // decoded are gone, so going back to them restarts inflation.
  if (entry->method == KZIP_METHOD_DEFLATED && target < stream->produced) {
    EndInflate(stream);
    if (!StartInflate(&stream->zlib)) return Break(stream, nullptr);
    stream->flags = (stream->flags | KZIP_INFLATING) & ~KZIP_ENDED;
    stream->consumed = 0;
    stream->produced = 0;
  }
  stream->position = target;
  return 1;
}

uint32_t KZipGetFilePointer(ZipFileStream *stream) { return stream ? stream->position : 0xFFFFFFFF; }

uint32_t KZipGetFileSize(ZipFileStream *stream) {
  return stream && stream->entry ? stream->entry->uncompressedSize : 0xFFFFFFFF;
}

int KZipReadFile(ZipFileStream *stream, void *buffer, uint32_t count, uint32_t *bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (!stream || (stream->flags & KZIP_BROKEN) || !stream->entry) return 0;
  if (!buffer && count) return 0;
  uint32_t left = stream->entry->uncompressedSize - stream->position;
  if (count > left) count = left;
  if (count == 0) return 1;
  auto *out = static_cast<uint8_t *>(buffer);
  return stream->entry->method == KZIP_METHOD_STORED ? ReadStored(stream, out, count, bytesRead)
                                                     : ReadDeflated(stream, out, count, bytesRead);
}

// --- whole files ------------------------------------------------------------------------------------

int KZipLoadFile(const char *name, void **buffer, uint32_t *size) {
  const ZipFileDirEntry *entry = g_zip.Find(name);
  if (!entry || !buffer) return 0;
  if (entry->compressedSize > KZIP_MAX_BLOCK || entry->uncompressedSize > KZIP_MAX_BLOCK) return 0;
  if (entry->method == KZIP_METHOD_DEFLATED &&
      entry->uncompressedSize > (entry->compressedSize + 1ull) * KZIP_MAX_RATIO)
    return 0;
  if (entry->method == KZIP_METHOD_STORED) {
    auto *plain = static_cast<uint8_t *>(KMemAlloc(entry->compressedSize, KZIP_TAG, __LINE__, 0));
    if (!ReadExact(entry->archive, entry->dataOffset, plain, entry->compressedSize)) {
      KMEM_FREE(plain);
      return 0;
    }
    *buffer = plain;
    if (size) *size = entry->compressedSize;
    return 1;
  }
  uint8_t *packed = TakeScratch(entry->compressedSize);
  if (!ReadExact(entry->archive, entry->dataOffset, packed, entry->compressedSize)) {
    GiveScratch(packed);
    return 0;
  }
  auto *plain = static_cast<uint8_t *>(KMemAlloc(entry->uncompressedSize, KZIP_TAG, __LINE__, 0));
  // One inflate state serves every load, reset in between.
  z_stream &zlib = g_zip.loadInflate;
  bool ok = g_zip.loadInflateLive ? inflateReset(&zlib) == Z_OK : StartInflate(&zlib);
  g_zip.loadInflateLive = ok;
  if (ok) {
    zlib.next_in = packed;
    zlib.avail_in = entry->compressedSize;
    zlib.next_out = plain;
    zlib.avail_out = entry->uncompressedSize;
    ok = inflate(&zlib, Z_FINISH) == Z_STREAM_END && zlib.total_out == entry->uncompressedSize;
  }
  GiveScratch(packed);
  if (!ok) {
    KMEM_FREE(plain);
    return 0;
  }
  *buffer = plain;
  if (size) *size = entry->uncompressedSize;
  return 1;
}

int KZipUnloadFile(void *buffer) {
  if (buffer) KMEM_FREE(buffer);
  return 1;
}
