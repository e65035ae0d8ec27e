// KFile2.cpp - the file layer's handles: one VFILE over plain disk files,
// ".bz" compressed loose files, per-file ".KAR" wrappers, files of the
// archive module and zip entries; archive holders; whole-file loads; and the
// one worker thread that serves asynchronous reads.
//
// A ".bz" file is a 24-byte header {uncompressed size, "BZ00", MD5 of the
// contents} and then one zlib stream up to the end of the file. It reads
// forward only: a seek backwards restarts the stream and skips.

#include "KFile2Internal.h"

#include "KErr.h"
#include "KFileInternal.h"
#include "KLock.h"
#include "KMem.h"
#include "KStr.h"
#include "KThread.h"
#include "KZip.h"
#include "stpl.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// The kind decides which pointer of a VARCHIVE is in use, so a new kind needs its own branch in
// each function that tests it: KFile2Open and KFile2CloseArchive treat a holder that is not of the
// one kind as the other.
#define VARCHIVE_KAR 0u
#define VARCHIVE_ZIP 1u

// One holder stands for either sort of archive. NewHolder allocates it zero-filled and its caller
// then sets the pointer that matches the kind, so the other one stays null.
struct VARCHIVE {
  uint32_t kind;
  HKARCHIVE kar;
  ZipFileArchive *zip;
};

// One record serves every type of handle; the type decides which of stream, kfile and zip the
// reads go through. DestroyFile tests the pointers rather than the type, so a field a type does
// not use has to stay null.
struct VFILE {
  uint32_t type;
  // Open for plain disk files and ".bz" files only. For ".bz" its place is the end of the
  // compressed input fetched so far, which says nothing about the uncompressed position.
  FILE *stream;
  VARCHIVE *wrapper;  // the per-file ".KAR" archive, closed with the handle
  char *name;
  // Set for ".bz" only: the name the caller asked for, while name holds the resolved path without
  // its ".bz". KFile2GetName prefers this one when it is there.
  char *requested;
  uint32_t size;  // ".bz": the header's uncompressed size
  // Compressed bytes waiting for zlib. The z_stream's next_in points into this buffer between
  // calls, so it must live as long as the stream does.
  uint8_t *input;
  z_stream *inflate;
  uint32_t position;  // ".bz": uncompressed bytes delivered
  // Serializes reads and seeks on this handle, since the caller's thread and the worker share a
  // single position.
  KCritSect lock;
  HKFILE kfile;
  ZipFileStream *zip;
  uint8_t md5[16];
  bool hasMd5;
  // Hands the closing of the file over to the worker, which does it after serving a read.
  // KFile2LoadFile sets it for its asynchronous loads.
  bool closeWhenDone;
  std::atomic<int32_t> queued;
  int32_t refCount;
  void *allocation;
};

// One queued read. The file, the destination and the handle belong to the caller and must stay
// alive until the event is set; the record itself is freed by the worker once served.
struct ASYNCREAD {
  TSLink<ASYNCREAD> link;
  VFILE *file;
  void *destination;
  uint32_t length;
  ASYNCHANDLE *handle;
};

namespace {

// 4 bytes of size, 4 of tag and 16 of MD5. It is also the place in the file where the zlib stream
// starts.
constexpr uint32_t kBzHeaderSize = 24;
constexpr uint32_t kBzInputSize = 4096;
constexpr uint32_t kSkipPiece = 4096;
// Room for 259 characters and the terminator.
constexpr uint32_t kLineSize = 260;
constexpr uint64_t kDeflateMostRatio = 1032;

// --- ".bz" streams ---------------------------------------------------------------

uint32_t ReadLe32(const uint8_t *bytes) {
  // The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted
  // by 24 would not fit a signed int. The bytes 00 01 00 00 give 256.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool StartInflate(VFILE *file) {
  // Zeroed allocator fields make zlib use its own allocator, and a zero avail_in makes the next
  // InflateBz start by reading from the file.
  memset(file->inflate, 0, sizeof *file->inflate);
  return inflateInit(file->inflate) == Z_OK;
}

// Inflates up to `want` bytes, never past the header's size. Returns the
// bytes produced; *broken is set for a damaged or truncated stream.
uint32_t InflateBz(VFILE *file, void *buffer, uint32_t want, bool *broken) {
  *broken = false;
  // Position never passes size, because each call is cut down to what is left, so this subtraction
  // cannot wrap.
  const uint32_t left = file->size - file->position;
  if (want > left) want = left;
  z_stream *z = file->inflate;
  z->next_out = static_cast<Bytef *>(buffer);
  z->avail_out = want;
  while (z->avail_out > 0) {
    // Input left over from the last call is used up first; reading earlier would overwrite bytes
    // zlib has not taken yet. At the end of the file fread gives 0, inflate then cannot go on and
    // returns Z_BUF_ERROR, and that is how a truncated stream shows up as broken.
    if (z->avail_in == 0) {
      z->next_in = file->input;
      z->avail_in = static_cast<uInt>(fread(file->input, 1, kBzInputSize, file->stream));
    }
    const int result = inflate(z, Z_SYNC_FLUSH);
    // The stream's proper end is not damage, even when it comes before the wanted bytes are
    // complete; ReadBz judges that case by the count.
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) {
      *broken = true;
      break;
    }
  }
  const uint32_t produced = want - z->avail_out;
  // Bytes produced before an error count too, so position keeps in step with what zlib has really
  // delivered.
  file->position += produced;
  return produced;
}

int ReadBz(VFILE *file, void *buffer, uint32_t length, uint32_t *count) {
  // Reading at the end is error 38, as for disk files, and is kept apart from the corrupt-file
  // error below.
  if (file->position >= file->size) {
    *count = 0;
    return KErrSetLastError(38), 0;
  }
  bool broken = false;
  *count = InflateBz(file, buffer, length, &broken);
  // A stream that ends before the header's size has no more to give.
  if (broken || *count == 0) return KErrSetLastError(KERR_FILE_CORRUPT), 0;
  return 1;
}

// Only methods 0 (from the start) and 1 (from the current place) move; method 2 just reports the
// position. Going forward means inflating and throwing away: from 0 to 10000 takes pieces of 4096,
// 4096 and 1808 bytes. A target past the size runs into the end of the data and returns 0.
uint32_t SeekBz(VFILE *file, int32_t offset, uint32_t method) {
  if (method == 2) return file->position;
  // Worked out in 64 bits, so that a position near the 32-bit limit plus an offset does not wrap.
  int64_t target = method == 0 ? offset : static_cast<int64_t>(file->position) + offset;
  if (target < 0) target = 0;
  if (target < file->position) {
    // zlib cannot run backwards, so going from 10000 to 3000 ends the stream, starts a new one
    // just behind the header and skips 3000 bytes. The old state has to be released first, because
    // StartInflate clears the z_stream and would lose it.
    inflateEnd(file->inflate);
    file->inflate->avail_in = 0;
    file->position = 0;
    if (!StartInflate(file) || fseek(file->stream, kBzHeaderSize, SEEK_SET) != 0) return 0;
  }
  uint8_t scratch[kSkipPiece];
  while (file->position < target) {
    const uint64_t want = static_cast<uint64_t>(target) - file->position;
    uint32_t got = 0;
    if (!ReadBz(file, scratch, want < kSkipPiece ? static_cast<uint32_t>(want) : kSkipPiece, &got)) return 0;
  }
  return file->position;
}

// --- records ------------------------------------------------------------------------

VFILE *NewFile(uint32_t type) {
  VFILE *file = KFileNewRecord<VFILE>("VFILE");
  file->type = type;
  return file;
}

VARCHIVE *NewHolder(uint32_t kind) {
  auto *holder = static_cast<VARCHIVE *>(KMemAlloc(sizeof(VARCHIVE), "VARCHIVE", KERR_LINE_OBJECT, KMEM_ZERO));
  holder->kind = kind;
  return holder;
}

void FreeHolder(VARCHIVE *holder) { KMemFree(holder, "VARCHIVE", KERR_LINE_OBJECT, 0); }

// Frees whatever the record owns, for every type and also for a ".bz" whose inflate failed to
// start. Nothing here takes the lock or waits for queued reads, so no other thread may still be
// using the file.
void DestroyFile(VFILE *file) {
  if (file->stream) fclose(file->stream);
  // The file goes before the wrapper archive it was opened from.
  if (file->kfile) KFileCloseFile(file->kfile);
  if (file->zip) KZipCloseFile(file->zip);
  if (file->wrapper) {
    KFileCloseArchive(file->wrapper->kar);
    FreeHolder(file->wrapper);
  }
  if (file->inflate) {
    // Releases zlib's internal state, which hangs off the z_stream and so must go before it.
    inflateEnd(file->inflate);
    KMEM_FREE(file->inflate);
  }
  KMEM_FREE(file->name);
  KMEM_FREE(file->requested);
  KMEM_FREE(file->input);
  KFileFreeRecord(file, "VFILE");
}

void KarDigest(VFILE *file, uint32_t flags) {
  if (flags & KFILE2_FETCH_MD5) file->hasMd5 = KFileGetMd5(file->kfile, file->md5) != 0;
}

// A zip entry's digest is looked for in a neighbour entry of the same name plus ".md5", holding 16
// raw bytes. A shorter one leaves hasMd5 false.
void ZipSidecarDigest(VFILE *file, ZipFileArchive *archive) {
  const size_t length = strlen(file->name);
  // The 5 extra bytes are ".md5" and its terminator: "a.txt" needs 5 + 5 = 10 bytes for
  // "a.txt.md5".
  char *sidecar = static_cast<char *>(KMEM_ALLOC(length + 5, 0));
  memcpy(sidecar, file->name, length);
  memcpy(sidecar + length, ".md5", 5);
  if (ZipFileStream *stream = KZipOpenFile(sidecar, archive)) {
    uint32_t got = 0;
    file->hasMd5 = KZipReadFile(stream, file->md5, 16, &got) && got == 16;
    KZipCloseFile(stream);
  }
  KMEM_FREE(sidecar);
}

VFILE *OpenZip(const char *name, ZipFileArchive *archive, uint32_t flags) {
  ZipFileStream *stream = KZipOpenFile(name, archive);
  if (!stream) return KErrSetLastError(2), nullptr;
  VFILE *file = NewFile(KFILE2_TYPE_ZIP);
  file->zip = stream;
  file->name = KSTR_DUP(name);
  if (flags & KFILE2_FETCH_MD5) ZipSidecarDigest(file, archive);
  return file;
}

// The record is made only after the open has succeeded, so a failure has nothing to undo and
// leaves the last error as KFileOpenFile left it.
VFILE *OpenKar(HKARCHIVE scope, const char *name, uint32_t searchFlags, uint32_t flags) {
  HKFILE kfile = nullptr;
  if (!KFileOpenFile(scope, name, searchFlags, &kfile)) return nullptr;
  VFILE *file = NewFile(KFILE2_TYPE_KAR);
  file->kfile = kfile;
  file->name = KSTR_DUP(name);
  KarDigest(file, flags);
  return file;
}

// Names are bytes on this platform: UTF-8 names (library option 11) open as
// they stand.
FILE *OpenStream(const char *path) { return fopen(path, "rb"); }

VFILE *OpenBz(const char *path, const char *name) {
  FILE *stream = OpenStream(path);
  if (!stream) return KErrSetLastError(2), nullptr;
  uint8_t header[kBzHeaderSize];
  if (fread(header, 1, sizeof header, stream) != sizeof header || memcmp(header + 4, "BZ00", 4) != 0) {
    fclose(stream);
    return KErrSetLastError(KERR_FILE_CORRUPT), nullptr;
  }
  // Deflate expands at most 1032 to 1: a header claiming more than its
  // stream can hold is damage, refused before anything is sized by it.
  long end = -1;
  // If either call fails, end stays at -1 and is refused by the comparison with the header size
  // below, before the subtraction could wrap.
  if (fseek(stream, 0, SEEK_END) == 0) end = ftell(stream);
  const uint64_t claimed = ReadLe32(header);
  // A file of 124 bytes has 100 bytes of stream and may claim at most 103200. The second fseek
  // puts the stream back behind the header, where InflateBz expects to start.
  if (end < static_cast<long>(kBzHeaderSize) || fseek(stream, kBzHeaderSize, SEEK_SET) != 0 ||
      claimed > (static_cast<uint64_t>(end) - kBzHeaderSize) * kDeflateMostRatio) {
    fclose(stream);
    return KErrSetLastError(KERR_FILE_CORRUPT), nullptr;
  }
  VFILE *file = NewFile(KFILE2_TYPE_BZ);
  // From here on the record owns the stream, so later failures go through DestroyFile and not
  // through fclose.
  file->stream = stream;
  file->size = static_cast<uint32_t>(claimed);
  memcpy(file->md5, header + 8, 16);
  file->hasMd5 = true;
  std::string plain = path;
  if (plain.size() >= 3 && KStrCmpI(plain.c_str() + plain.size() - 3, ".bz", 0x7FFFFFFF) == 0)
    plain.erase(plain.size() - 3);
  file->name = KSTR_DUP(plain.c_str());
  file->requested = KSTR_DUP(name);
  file->input = static_cast<uint8_t *>(KMEM_ALLOC(kBzInputSize, 0));
  file->inflate = static_cast<z_stream *>(KMEM_ALLOC(sizeof(z_stream), KMEM_ZERO));
  if (!StartInflate(file)) {
    DestroyFile(file);
    return KErrSetLastError(8), nullptr;
  }
  return file;
}

VFILE *OpenWrapper(const char *path, const char *name, uint32_t flags) {
  HKARCHIVE archive = nullptr;
  if (!KFileOpenArchive(path, 0, 0, &archive)) return nullptr;
  // The wrapper holds the file under its bare name, so "a\b.txt" is looked up as "b.txt". Only a
  // backslash separates here.
  const char *base = strrchr(name, '\\');
  HKFILE kfile = nullptr;
  if (!KFileOpenFile(archive, base ? base + 1 : name, 0, &kfile)) {
    // Kept across the close, which could replace the error that explains the failure.
    const uint32_t error = KErrGetLastError();
    KFileCloseArchive(archive);
    return KErrSetLastError(error), nullptr;
  }
  VFILE *file = NewFile(KFILE2_TYPE_WRAPPER);
  file->kfile = kfile;
  file->wrapper = NewHolder(VARCHIVE_KAR);
  file->wrapper->kar = archive;
  file->name = KSTR_DUP(name);
  KarDigest(file, flags);
  return file;
}

// Finds where a name lives and opens it by the matching route. The result is set before some of
// the opens have succeeded, so it means something only when a file is returned.
VFILE *OpenResolved(const char *name, uint32_t flags, int *result) {
  char path[KFILE2_PATH_SIZE];
  uint32_t type = 0;
  HKARCHIVE archive = nullptr;
  // Only the low 16 bits of the flags steer the search; the full flags go on to the opens that can
  // fetch a digest.
  if (!KFile2ResolveName(name, path, sizeof path, flags & 0xFFFFu, &type, &archive)) return nullptr;
  switch (type) {
    case KFILE2_TYPE_DISK: {
      FILE *stream = OpenStream(path);
      if (!stream) return KErrSetLastError(2), nullptr;
      VFILE *file = NewFile(KFILE2_TYPE_DISK);
      file->stream = stream;
      file->name = KSTR_DUP(path);
      *result = KFILE2_OPENED_DISK;
      return file;
    }
    case KFILE2_TYPE_BZ:
      *result = KFILE2_OPENED_BZ;
      return OpenBz(path, name);
    case KFILE2_TYPE_WRAPPER:
      *result = KFILE2_OPENED_KAR;
      return OpenWrapper(path, name, flags);
    case KFILE2_TYPE_KAR:
      *result = KFILE2_OPENED_KAR;
      // Opened through the archive and with the flags the resolution found
      // it with, so a name it found on the disk at some archive's turn
      // opens too.
      return OpenKar(archive, name, KFile2ArchiveSearchFlags(flags), flags);
    default:
      *result = KFILE2_OPENED_ZIP;
      return OpenZip(name, nullptr, flags);
  }
}

// --- reads and moves under the file's lock ----------------------------------------

int ReadLocked(VFILE *file, void *buffer, uint32_t length, uint32_t *count) {
  *count = 0;
  switch (file->type) {
    case KFILE2_TYPE_DISK:
      *count = static_cast<uint32_t>(fread(buffer, 1, length, file->stream));
      if (*count == 0) return KErrSetLastError(38), 0;
      return 1;
    case KFILE2_TYPE_BZ:
      return ReadBz(file, buffer, length, count);
    case KFILE2_TYPE_WRAPPER:
    case KFILE2_TYPE_KAR:
      // A read that fails after delivering something counts as success, so the caller gets the
      // bytes and has to look at the count. The zip case below does the same.
      return KFileRead(file->kfile, buffer, length, count, nullptr) || *count > 0;
    default:
      return KZipReadFile(file->zip, buffer, length, count) || *count > 0;
  }
}

// An ftell result as a 32-bit position: 0xFFFFFFFF for an error or a place
// past what 32 bits hold. (Taken as long long: long has 32 bits on Windows.)
uint32_t Position32(long long at) { return at < 0 || at > 0xFFFFFFFELL ? 0xFFFFFFFFu : static_cast<uint32_t>(at); }

uint32_t SeekLocked(VFILE *file, int32_t offset, int32_t *highPart, uint32_t method) {
  switch (file->type) {
    case KFILE2_TYPE_DISK: {
      // Methods 0, 1 and 2 are passed on as SEEK_SET, SEEK_CUR and SEEK_END, which have those
      // values on the usual C libraries; a larger one is refused before the call.
      if (method > 2 || fseek(file->stream, offset, static_cast<int>(method)) != 0) return 0xFFFFFFFFu;
      return Position32(ftell(file->stream));
    }
    case KFILE2_TYPE_BZ:
      return SeekBz(file, offset, method);
    case KFILE2_TYPE_WRAPPER:
    case KFILE2_TYPE_KAR:
      return KFileSeek(file->kfile, offset, highPart, method);
    default:
      if (!KZipSetFilePointer(file->zip, static_cast<uint32_t>(offset), method)) return 0xFFFFFFFFu;
      return KZipGetFilePointer(file->zip);
  }
}

// --- the asynchronous-read worker ------------------------------------------------------

KStaticLock g_asyncLock;
TSExplicitList<ASYNCREAD, &ASYNCREAD::link> g_reads;
KEvent *g_wake;
KThreadHandle *g_worker;
bool g_started;
bool g_stop;

template <typename T, typename... Args>
T *NewObject(Args... args) {
  void *memory = KMEM_ALLOC(sizeof(T), KMEM_ZERO);
  return new (memory) T(args...);
}

template <typename T>
void DeleteObject(T *object) {
  if (!object) return;
  object->~T();
  KMEM_FREE(object);
}

// Reads at the handle's offset and puts the position back, so a reader of
// the same file sees its own position unchanged.
void Serve(ASYNCREAD *read) {
  VFILE *file = read->file;
  // Held over the whole save, seek, read and restore, so that no synchronous read can slip in
  // between and see the borrowed position.
  file->lock.Enter();
  uint32_t count = 0;
  if (file->type == KFILE2_TYPE_ZIP) {
    const uint32_t saved = KZipGetFilePointer(file->zip);
    if (KZipSetFilePointer(file->zip, read->handle->offset, KZIP_FILE_BEGIN))
      ReadLocked(file, read->destination, read->length, &count);
    KZipSetFilePointer(file->zip, saved, KZIP_FILE_BEGIN);
  } else {
    const uint32_t saved = SeekLocked(file, 0, nullptr, 1);
    if (SeekLocked(file, static_cast<int32_t>(read->handle->offset), nullptr, 0) == read->handle->offset)
      ReadLocked(file, read->destination, read->length, &count);
    // For a ".bz" file, going back to an earlier position restarts the stream and inflates up to
    // it again, so an asynchronous read there can cost far more than its length.
    SeekLocked(file, static_cast<int32_t>(saved), nullptr, 0);
  }
  --file->queued;
  // Copied while the lock is held. Closing frees the record with its lock inside, so the lock is
  // left first and the close comes last.
  const bool close = file->closeWhenDone;
  file->lock.Leave();
  // Set whether or not the read worked, so a waiter always wakes. The waiter may destroy its
  // handle at once, so nothing after this line touches it.
  read->handle->event->Set();
  if (close) KFile2Close(file);
}

// Reads still queued when the layer stops are served before the worker
// ends, so no caller waits for ever on an event.
uint32_t Worker(void *) {
  for (;;) {
    if (g_wake->Wait(KINFINITE) != KWAIT_OBJECT_0) continue;
    g_asyncLock.Enter();
    // One wake-up may stand for several reads, so the queue is emptied before waiting again.
    while (ASYNCREAD *read = g_reads.PopHead()) {
      g_asyncLock.Leave();
      Serve(read);
      KMemFree(read, "ASYNCREAD", KERR_LINE_OBJECT, 0);
      g_asyncLock.Enter();
    }
    // Read under the same hold of the lock that found the queue empty, so no read can have been
    // linked between the two checks.
    const bool stop = g_stop;
    if (stop) g_stop = false;
    g_asyncLock.Leave();
    if (stop) return 0;
  }
}

// Hands a read to the worker, starting it on first use. Returns 1 once queued, which says nothing
// yet about the read itself; 0 means that it was not queued and its event will not be set.
int Queue(VFILE *file, void *buffer, uint32_t length, ASYNCHANDLE *async) {
  ++file->queued;
  auto *read = static_cast<ASYNCREAD *>(KMemAlloc(sizeof(ASYNCREAD), "ASYNCREAD", KERR_LINE_OBJECT, KMEM_ZERO));
  read->file = file;
  read->destination = buffer;
  read->length = length;
  read->handle = async;
  g_asyncLock.Enter();
  // Must exist before the thread starts, because Worker waits on it straight away.
  if (!g_wake) g_wake = NewObject<KEvent>(0, 0);
  if (!g_started) {
    if (!g_worker) g_worker = NewObject<KThreadHandle>();
    g_started = g_worker->Start(Worker, nullptr) != 0;
    if (!g_started) {
      g_asyncLock.Leave();
      --file->queued;
      KMemFree(read, "ASYNCREAD", KERR_LINE_OBJECT, 0);
      return 0;
    }
  }
  // Linked before the event is set, so the worker finds it when it wakes.
  g_reads.LinkToTail(read);
  g_wake->Set();
  g_asyncLock.Leave();
  return 1;
}

}  // namespace

// --- handles ------------------------------------------------------------------------

int KFile2Open(VARCHIVE *holder, const char *name, uint32_t flags, VFILE **out) {
  if (out) *out = nullptr;
  if (!name || !out) return KErrSetLastError(87), 0;
  VFILE *file = nullptr;
  int result = 0;
  if (holder && holder->kind == VARCHIVE_KAR) {
    file = OpenKar(holder->kar, name, 0, flags);
    result = KFILE2_OPENED_KAR;
  } else if (holder) {
    file = OpenZip(name, holder->zip, flags);
    result = KFILE2_OPENED_ZIP;
  } else {
    file = OpenResolved(name, flags, &result);
  }
  if (!file) return 0;
  *out = file;
  return result;
}

int KFile2OpenFile(const char *name, VFILE **file) { return KFile2Open(nullptr, name, 0, file); }

int KFile2Close(VFILE *file) {
  if (file) DestroyFile(file);
  return 1;
}

// With an ASYNCHANDLE the call only queues and bytesRead stays 0; the data is there once the event
// is set.
int KFile2Read(VFILE *file, void *buffer, uint32_t length, uint32_t *bytesRead, ASYNCHANDLE *async) {
  if (bytesRead) *bytesRead = 0;
  if (!file || (!buffer && length)) return KErrSetLastError(87), 0;
  // Nothing is queued for an empty read, so the event is set here or a waiter would hang. The
  // worker never sees such a read, and so does not act on closeWhenDone either.
  if (length == 0) {
    if (async && async->event) async->event->Set();
    return 1;
  }
  if (async) return async->event ? Queue(file, buffer, length, async) : (KErrSetLastError(87), 0);
  file->lock.Enter();
  uint32_t count = 0;
  const int ok = ReadLocked(file, buffer, length, &count);
  file->lock.Leave();
  if (bytesRead) *bytesRead = count;
  return ok;
}

uint32_t KFile2Seek(VFILE *file, int32_t offset, int32_t *highPart, uint32_t method) {
  if (!file) return KErrSetLastError(87), 0xFFFFFFFFu;
  file->lock.Enter();
  const uint32_t position = SeekLocked(file, offset, highPart, method);
  file->lock.Leave();
  return position;
}

uint32_t KFile2GetSize(VFILE *file, uint32_t *highPart) {
  if (highPart) *highPart = 0;
  if (!file) return KErrSetLastError(87), 0xFFFFFFFFu;
  switch (file->type) {
    case KFILE2_TYPE_DISK: {
      // The size is measured by moving the shared stream to its end and back, which must not mix
      // with a read on another thread.
      file->lock.Enter();
      const long at = ftell(file->stream);
      long end = -1;
      if (at >= 0 && fseek(file->stream, 0, SEEK_END) == 0) end = ftell(file->stream);
      if (at >= 0) fseek(file->stream, at, SEEK_SET);
      file->lock.Leave();
      const uint32_t size = Position32(end);
      return size == 0xFFFFFFFFu ? 0 : size;
    }
    case KFILE2_TYPE_BZ:
      return file->size;
    case KFILE2_TYPE_WRAPPER:
    case KFILE2_TYPE_KAR:
      return KFileGetSize(file->kfile, highPart);
    default:
      return KZipGetFileSize(file->zip);
  }
}

int KFile2GetName(VFILE *file, char *buffer, uint32_t size) {
  if (!file || !buffer || !size) return KErrSetLastError(87), 0;
  KStrCopy(buffer, file->requested ? file->requested : file->name, size);
  return 1;
}

int KFile2GetMd5(VFILE *file, uint8_t digest[16]) {
  if (!file || !digest) return KErrSetLastError(87), 0;
  // A ".bz" handle has the digest from its header; the archive and zip types have one only when
  // opened with KFILE2_FETCH_MD5.
  if (file->type == KFILE2_TYPE_DISK || !file->hasMd5) return 0;
  memcpy(digest, file->md5, 16);
  return 1;
}

// --- whole files --------------------------------------------------------------------

int KFile2LoadFile(VARCHIVE *holder, const char *name, void **buffer, uint32_t *size, uint32_t extra,
                   uint32_t flags, ASYNCHANDLE *async) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  if (!name || !buffer) return KErrSetLastError(87), 0;
  VFILE *file = nullptr;
  if (!KFile2Open(holder, name, flags, &file)) return 0;
  const uint32_t length = KFile2GetSize(file, nullptr);
  // Written as a subtraction, after length is known to be within the limit, so that length + extra
  // cannot overflow.
  if (length == 0xFFFFFFFFu || length > KFILE_LARGEST_UNIT || extra > KFILE_LARGEST_UNIT - length) {
    KFile2Close(file);
    return KErrSetLastError(length == 0xFFFFFFFFu ? KErrGetLastError() : 8), 0;
  }
  // Zero-filled, so bytes a file fails to deliver never show old heap data.
  auto *data = static_cast<uint8_t *>(KMEM_ALLOC(static_cast<size_t>(length) + extra, KMEM_ZERO));
  // Has to be set before the read is queued: the worker may serve it and close the file before
  // KFile2Read even returns.
  if (async) file->closeWhenDone = true;
  uint32_t count = 0;
  // A file shorter than its size (a ".bz" header that claims more than its
  // stream holds) fails rather than handing out a part as the whole.
  if (!KFile2Read(file, data, length, &count, async) || (!async && count != length)) {
    // A partial count means the data ran out early, which is reported as corrupt; otherwise the
    // read's own last error stands.
    const uint32_t error = count == length || count == 0 ? KErrGetLastError() : KERR_FILE_CORRUPT;
    KMEM_FREE(data);
    // A synchronous read, or a read that was never queued: nobody else closes it.
    KFile2Close(file);
    return KErrSetLastError(error), 0;
  }
  // After a queued read the file belongs to the worker and may already be gone. An empty
  // asynchronous load was never queued, so it is closed here.
  if (!async || length == 0) KFile2Close(file);
  *buffer = data;
  if (size) *size = length;
  return 1;
}

int KFile2LoadFileDefault(const char *name, void **buffer, uint32_t *size, uint32_t extra, ASYNCHANDLE *async) {
  return KFile2LoadFile(nullptr, name, buffer, size, extra, 0, async);
}

int KFile2FreeFile(void *buffer) {
  KMEM_FREE(buffer);
  return 1;
}

// --- asynchronous handles -----------------------------------------------------------

int KFile2CreateAsync(ASYNCHANDLE *async) {
  if (!async) return KErrSetLastError(87), 0;
  async->event = NewObject<KEvent>(1, 0);
  return async->event->IsValid();
}

// Not to be called while a read with this handle is still queued or being served, because the
// worker sets the event through it.
int KFile2DestroyAsync(ASYNCHANDLE *async) {
  if (!async) return KErrSetLastError(87), 0;
  DeleteObject(async->event);
  async->event = nullptr;
  return 1;
}

int KFile2ResetAsync(ASYNCHANDLE *async) { return async && async->event ? async->event->Reset() : 0; }

int KFile2WaitAsync(ASYNCHANDLE *async) {
  return async && async->event && async->event->Wait(KINFINITE) == KWAIT_OBJECT_0;
}

// A wait of zero length only asks whether the event is set and never blocks.
int KFile2IsAsyncDone(ASYNCHANDLE *async) { return async && async->event && async->event->Wait(0) == KWAIT_OBJECT_0; }

// --- archive holders -----------------------------------------------------------------

int KFile2OpenArchive(const char *path, int32_t priority, uint32_t flags, VARCHIVE **out) {
  if (out) *out = nullptr;
  if (!path || !out) return KErrSetLastError(87), 0;
  const char *dot = strrchr(path, '.');
  const char *slash = strrchr(path, '/');
  const char *backslash = strrchr(path, '\\');
  // The dot must belong to the last path component: in "dir.kar/data" it comes before the slash,
  // so that path is tried as a zip. Priority and flags matter only for the ".kar" route.
  const bool inName = dot && (!slash || dot > slash) && (!backslash || dot > backslash);
  if (inName && KStrCmpI(dot, ".kar", 0x7FFFFFFF) == 0) {
    HKARCHIVE archive = nullptr;
    if (!KFileOpenArchive(path, priority, flags, &archive)) return 0;
    *out = NewHolder(VARCHIVE_KAR);
    (*out)->kar = archive;
    return 1;
  }
  ZipFileArchive *zip = KZipOpenArchive(path);
  if (!zip) return KErrSetLastError(KERR_FILE_CORRUPT), 0;
  *out = NewHolder(VARCHIVE_ZIP);
  (*out)->zip = zip;
  return 1;
}

// The view gets a holder of its own, to be closed with KFile2CloseArchive separately from the
// base.
int KFile2OpenArchiveFolder(VARCHIVE *base, const char *prefix, int32_t priority, uint32_t flags, VARCHIVE **out) {
  if (out) *out = nullptr;
  if (!base || base->kind != VARCHIVE_KAR || !out) return KErrSetLastError(87), 0;
  HKARCHIVE view = nullptr;
  if (!KFileOpenArchiveFolder(base->kar, prefix, priority, flags, &view)) return 0;
  *out = NewHolder(VARCHIVE_KAR);
  (*out)->kar = view;
  return 1;
}

int KFile2CloseArchive(VARCHIVE *holder) {
  if (!holder) return KErrSetLastError(87), 0;
  if (holder->kind == VARCHIVE_ZIP) {
    KZipCloseArchive(holder->zip);
  } else {
    KFileCloseArchive(holder->kar);
  }
  FreeHolder(holder);
  return 1;
}

int KFile2GetArchiveName(VARCHIVE *holder, char *buffer, uint32_t size) {
  if (!holder || holder->kind != VARCHIVE_KAR) return 0;
  return KFileGetArchiveName(holder->kar, buffer, size);
}

int KFile2IsMarkedDeleted(VARCHIVE *holder, const char *name) {
  if (!holder || holder->kind != VARCHIVE_KAR) return 0;
  return KFileIsMarkedDeleted(holder->kar, name);
}

// Zip archives list their own entries, while the others are read from the list file stored inside
// them, so such an archive without one returns 0. The callback gets a name in a reused buffer and
// must copy it to keep it; returning 0 stops the listing, which still counts as success.
int KFile2EnumFiles(VARCHIVE *holder, KFILE2_ENUM_PROC callback, void *context) {
  if (!holder || !callback) return KErrSetLastError(87), 0;
  if (holder->kind == VARCHIVE_ZIP) return KZipEnumFiles(holder->zip, callback, context);
  if (holder->kind != VARCHIVE_KAR) return 0;
  void *text = nullptr;
  uint32_t size = 0;
  if (!KFile2LoadFile(holder, KAR_LISTFILE_NAME, &text, &size, 0, 0, nullptr)) return 0;
  const char *bytes = static_cast<const char *>(text);
  char line[kLineSize];
  uint32_t length = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') {
      // Names longer than 259 characters are cut, not split into two.
      if (length < kLineSize - 1) line[length++] = c;
      continue;
    }
    line[length] = '\0';
    // Skips blank lines and the second half of a "\r\n" pair: the "\r" ends the name and the "\n"
    // then finds an empty line.
    if (length == 0) continue;
    length = 0;
    const char *dot = strrchr(line, '.');
    // Digest entries accompany other files and are not reported as files themselves.
    if (dot && KStrCmpI(dot, ".md5", 0x7FFFFFFF) == 0) continue;
    if (!callback(line, context)) break;
  }
  KFile2FreeFile(text);
  return 1;
}

// --- stop ---------------------------------------------------------------------------

int KFile2Shutdown() {
  g_asyncLock.Enter();
  g_stop = true;
  if (g_wake) g_wake->Set();
  const bool started = g_started;
  g_asyncLock.Leave();
  if (started) {
    // Waited for without the lock, because the worker needs it to empty the queue and to see the
    // stop flag. If the time runs out, the thread and event objects are kept, since the worker is
    // still using them.
    if (g_worker->Wait(5000) != KWAIT_OBJECT_0) {
      KErrDebugPrintf("KFile read thread did not exit");
    } else {
      // Ended: the next asynchronous read starts a new worker.
      g_asyncLock.Enter();
      g_started = false;
      DeleteObject(g_worker);
      g_worker = nullptr;
      DeleteObject(g_wake);
      g_wake = nullptr;
      g_asyncLock.Leave();
    }
  }
  g_asyncLock.Enter();
  // Without a worker nobody has cleared the flag, and a worker started later would end after its
  // first batch of reads.
  if (!g_started) g_stop = false;
  g_asyncLock.Leave();
  KFile2FreeFileMap();
  return 1;
}
