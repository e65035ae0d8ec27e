// KLog.cpp - debug logs: records in four buckets by handle, each with its
// own lock, a 64 KiB text buffer per log written out in large pieces, time
// stamps shared through one cache, folder creation on the way to the file,
// and leak reports for logs left open at the library's stop.
//
// A record is one committed region of its own (not a heap block), so that
// logging keeps working while the heap itself is what is being debugged.
#include "KLog.h"

#include "KErr.h"
#include "KErrInternal.h"
#include "KOpt.h"

#include "KPlatAtomic.h"
#include "KPlatBase.h"
#include "KPlatCritSect.h"
#include "KPlatFile.h"
#include "KPlatMem.h"

#include <cstdio>
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// One byte is kept for the terminating null, so a log holds at most 65535 characters of text.
constexpr uint32_t kBufferSize = 65536;
// Checked after a finished entry, not before it: an entry that starts just below this mark still
// finds 16384 bytes of room.
constexpr uint32_t kWriteOutAt = 0xC000;
// Limits the blanks drawn, not the stored indent, which may go beyond it or below zero.
constexpr int32_t kMaxIndent = 128;

// The text in buffer runs to length and is null-terminated there. The part from mark to length has
// not been echoed yet and can still be replaced by KLogWriteProvisional; mark never exceeds
// length. All fields are used under the lock of the record's bucket once the record is linked.
struct LogRecord {
  uint32_t handle;
  LogRecord *next;
  char fileName[260];
  // Stays KPLAT_INVALID_FILE until the first entry, unless KLOG_OPEN_NOW had the file opened at
  // creation.
  KPLAT_FILE file;
  uint32_t flags;
  uint32_t length;
  uint32_t mark;
  int32_t indent;
  int32_t timeStamps;
  char buffer[kBufferSize];
};

struct Bucket {
  KPLAT_CRITICAL_SECTION lock;
  LogRecord *head;
};

// A log lives in bucket handle % 4, so handles 1 and 5 share a lock while 1 and 2 do not block
// each other.
Bucket g_buckets[4];
KPLAT_CRITICAL_SECTION g_folderLock;
char g_folder[260];
volatile int32_t g_handleCounter;
int g_initialized;

// The time-stamp cache: the last stamp and the tick it was made at. Logs in
// different buckets share it, so it has a small lock of its own.
std::mutex g_stampMutex;
char g_stamp[40];
uint32_t g_stampLength;
uint32_t g_stampTick = 0xFFFFFFFFu;
bool g_stampValid;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Holds a bucket's lock for a whole operation on one log.
class Lookup {
public:
  // For handle 0, or before KLogInitialize, no lock is taken and both pointers stay null. For an
  // unknown handle the bucket's lock is still held until destruction, and only record() is null,
  // so callers test record().
  Lookup(HKLOG handle) : m_bucket(nullptr), m_record(nullptr) {
    if (!g_initialized || handle == 0) return;
    m_bucket = &g_buckets[handle % 4];
    KPlatEnterCriticalSection(&m_bucket->lock);
    for (LogRecord *record = m_bucket->head; record; record = record->next)
      if (record->handle == handle) {
        m_record = record;
        break;
      }
  }
  ~Lookup() {
    if (m_bucket) KPlatLeaveCriticalSection(&m_bucket->lock);
  }
  Lookup(const Lookup &) = delete;
  Lookup &operator=(const Lookup &) = delete;
  LogRecord *record() const { return m_record; }
  Bucket *bucket() const { return m_bucket; }

private:
  Bucket *m_bucket;
  LogRecord *m_record;
};

// --- paths --------------------------------------------------------------------------------

size_t RootLength(const char *path) {
  // Gives the length of the leading part that CreateFolders must not try to create piece by piece:
  // 1 for "/x", 3 for "C:\x", 2 for "C:x", 12 for "\\srv\share\x", and 0 for a relative path. A
  // share path with nothing behind the share is root as a whole.
  size_t length = strlen(path);
  if (path[0] == '/') return 1;
  if (length <= 1) return 0;
  if (path[1] == ':') return IsSeparator(path[2]) ? 3 : 2;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share\ : up to and including the separator after the share.
    const char *server = path + 2;
    const char *share = strpbrk(server, "\\/");
    if (!share) return length;
    const char *after = strpbrk(share + 1, "\\/");
    return after ? static_cast<size_t>(after - path) + 1 : length;
  }
  return 0;
}

void ResolveName(const char *name, char *out, size_t size) {
  // A name with a drive or a separator is used as it stands; only a bare name is placed in the log
  // folder or, without one, beside the executable.
  if (!name[0] || name[1] == ':' || strpbrk(name, "\\/")) {
    KErrCopyText(out, size, name);
    return;
  }
  char folder[260];
  KPlatEnterCriticalSection(&g_folderLock);
  KErrCopyText(folder, sizeof folder, g_folder);
  KPlatLeaveCriticalSection(&g_folderLock);
  // No separator is put between the two parts, because KLogSetFolder has already ended the folder
  // with one.
  if (folder[0]) {
    snprintf(out, size, "%s%s", folder, name);
    return;
  }
  char exe[260];
  if (!KPlatGetModuleFileName(exe, sizeof exe)) exe[0] = 0;
  char *cut = nullptr;
  for (char *p = exe; *p; ++p)
    if (IsSeparator(*p)) cut = p;
  if (cut) *cut = 0;
  snprintf(out, size, "%s/%s", exe, name);
}

// Creates every missing folder on the way to the file; failures are left
// for the open to report.
void CreateFolders(const char *path) {
  char folder[260];
  KErrCopyText(folder, sizeof folder, path);
  size_t root = RootLength(folder);
  char *cut = nullptr;
  for (char *p = folder; *p; ++p)
    if (IsSeparator(*p)) cut = p;
  // Without a separator the file goes into the current folder and there is nothing to create.
  if (!cut) return;
  size_t end = static_cast<size_t>(cut - folder);
  // For "C:\a.txt" the last separator is at 2 but the root is 3 long; cutting at 2 would leave
  // "C:", which means the drive's current folder instead of its root.
  if (end < root) end = root;
  folder[end] = 0;
  for (size_t i = root; folder[i]; ++i)
    if (folder[i] == '\\') folder[i] = '/';
  // Ends the string at each separator in turn, so parents come before children:
  // "C:\logs\app\a.txt" creates "C:\logs" here, and the deepest folder, which has no separator
  // behind it, after the loop. Existing folders simply fail to be created.
  for (size_t i = root; folder[i]; ++i) {
    if (folder[i] != '/') continue;
    folder[i] = 0;
    if (folder[0]) KPlatCreateDirectory(folder);
    folder[i] = '/';
  }
  if (folder[0]) KPlatCreateDirectory(folder);
}

KPLAT_FILE OpenFile(const char *name, uint32_t flags) {
  if (!name[0]) return KPLAT_INVALID_FILE;
  char path[260];
  ResolveName(name, path, sizeof path);
  CreateFolders(path);
  bool append = (flags & KLOG_APPEND) != 0;
  KPLAT_FILE file = KPlatCreateFile(path, KPLAT_GENERIC_WRITE, KPLAT_FILE_SHARE_READ | KPLAT_FILE_SHARE_WRITE,
                                    append ? KPLAT_OPEN_ALWAYS : KPLAT_CREATE_ALWAYS, KPLAT_FILE_ATTRIBUTE_NORMAL);
  // An existing file opens at its start, so without this move the first write-out would overwrite
  // the old text.
  if (append && file != KPLAT_INVALID_FILE) KPlatSetFilePointer(file, 0, KPLAT_FILE_END, nullptr);
  return file;
}

// Makes sure the log's file is open; a log whose file cannot be opened
// forgets its name and stays silent.
bool EnsureOpen(LogRecord *record) {
  if (record->file != KPLAT_INVALID_FILE) return true;
  // The name is empty for a KLOG_NO_FILE log and after a failed open; the entry functions then
  // return without buffering anything.
  if (!record->fileName[0]) return false;
  record->file = OpenFile(record->fileName, record->flags);
  if (record->file == KPLAT_INVALID_FILE) {
    // Without this, each later entry would try the folders and the open again.
    record->fileName[0] = 0;
    return false;
  }
  return true;
}

// --- the buffer ---------------------------------------------------------------------------------

void Append(LogRecord *record, const char *text, size_t length) {
  // Text beyond the room is cut, and the byte held back takes the null that EchoNew relies on.
  uint32_t room = kBufferSize - 1 - record->length;
  if (length > room) length = room;
  memcpy(record->buffer + record->length, text, length);
  record->length += static_cast<uint32_t>(length);
  record->buffer[record->length] = 0;
}

void AppendBlanks(LogRecord *record, uint32_t count) {
  uint32_t room = kBufferSize - 1 - record->length;
  if (count > room) count = room;
  memset(record->buffer + record->length, ' ', count);
  record->length += count;
  record->buffer[record->length] = 0;
}

// The stamp of the current millisecond, formatted once per tick.
uint32_t CurrentStamp(char *out, size_t size) {
  // Covers the formatting and the copy, so no log gets a stamp that another bucket's thread is
  // halfway through rewriting.
  std::lock_guard<std::mutex> guard(g_stampMutex);
  uint32_t tick = KPlatGetTickCount();
  // The flag is needed because the tick count can itself equal the initial value of g_stampTick.
  if (!g_stampValid || tick != g_stampTick) {
    KPLAT_SYSTEMTIME now;
    KPlatGetLocalTime(&now);
    int length = snprintf(g_stamp, sizeof g_stamp, "%u/%u %02u:%02u:%02u.%03u  ", now.wMonth, now.wDay, now.wHour,
                          now.wMinute, now.wSecond, now.wMilliseconds);
    g_stampLength = length > 0 ? static_cast<uint32_t>(length) : 0;
    g_stampTick = tick;
    g_stampValid = true;
  }
  KErrCopyText(out, size, g_stamp);
  return g_stampLength;
}

// Resets mark along with length, so callers that want the new text echoed must call EchoNew first.
// Provisional text written here is in the file for good, since a later provisional entry can only
// cut back to the new mark at 0. Without an open file the buffer is left as it is.
void WriteOut(LogRecord *record) {
  if (record->file == KPLAT_INVALID_FILE) return;
  if (record->length) KPlatWriteFile(record->file, record->buffer, record->length, nullptr);
  KPlatFlushFileBuffers(record->file);
  record->length = 0;
  record->mark = 0;
  record->buffer[0] = 0;
}

void AppendIndent(LogRecord *record) {
  if (record->indent > 0) AppendBlanks(record, static_cast<uint32_t>(record->indent < kMaxIndent ? record->indent
                                                                                                 : kMaxIndent));
}

// Adds stamp, indent, text and line end in that order, but neither echoes nor moves mark. That is
// left to FinishEntry, which lets KLogWriteProvisional use the same steps and still take the entry
// back. A null format gives a line without text.
void AppendEntry(LogRecord *record, const char *format, va_list args) {
  if (record->timeStamps) {
    char stamp[40];
    uint32_t length = CurrentStamp(stamp, sizeof stamp);
    Append(record, stamp, length);
  }
  AppendIndent(record);
  // The text, leaving room for its line end.
  uint32_t room = kBufferSize - 1 - record->length;
  if (room > 2 && format) {
    // The size passed counts the null, so with 100 bytes of room at most 98 characters are written
    // and two are left for the line end. vsnprintf returns the uncut length, perhaps 500, so it is
    // clamped to 98 before it is added.
    int written = vsnprintf(record->buffer + record->length, room - 2 + 1, format, args);
    if (written > 0) record->length += static_cast<uint32_t>(written) < room - 2 ? static_cast<uint32_t>(written)
                                                                                   : room - 2;
  }
  Append(record, "\r\n", 2);
}

// Steps shared by an entry and a dump: the echo, the mark, the write-out.
void EchoNew(LogRecord *record) {
  // mark moves even when the echo is off, because it also fixes the entry against replacement by a
  // provisional one.
  if (KOptValue(KOPT_LOG_TO_DEBUGGER)) KPlatOutputDebugString(record->buffer + record->mark);
  record->mark = record->length;
}

void FinishEntry(LogRecord *record) {
  // The echo has to come first: WriteOut empties the buffer.
  EchoNew(record);
  if (record->length >= kWriteOutAt) WriteOut(record);
}

void ReleaseRecord(LogRecord *record) { KPlatRelease(record, sizeof(LogRecord)); }

}  // namespace

// --- lifecycle ---------------------------------------------------------------------------------------

void KLogInitialize() {
  if (g_initialized) return;
  for (Bucket &bucket : g_buckets) {
    KPlatInitializeCriticalSection(&bucket.lock);
    bucket.head = nullptr;
  }
  KPlatInitializeCriticalSection(&g_folderLock);
  // Set last, since Lookup enters a bucket's lock as soon as it sees this flag.
  g_initialized = 1;
}

int KLogIsInitialized() { return g_initialized; }

void KLogShutdown() {
  if (!g_initialized) return;
  // Has to run while g_initialized is still set, or it would return at once and the buffered text
  // would be lost with the records.
  KLogFlushAll();
  for (Bucket &bucket : g_buckets) {
    KPlatEnterCriticalSection(&bucket.lock);
    while (LogRecord *record = bucket.head) {
      bucket.head = record->next;
      if (record->file != KPLAT_INVALID_FILE) KPlatCloseFile(record->file);
      KErrReportLeak("HKLOG", record->fileName);
      ReleaseRecord(record);
    }
    KPlatLeaveCriticalSection(&bucket.lock);
  }
  // Cleared before the locks are deleted, so that later calls turn back at the flag instead of
  // entering a deleted lock.
  g_initialized = 0;
  for (Bucket &bucket : g_buckets) KPlatDeleteCriticalSection(&bucket.lock);
  KPlatDeleteCriticalSection(&g_folderLock);
}

int KLogCreate(const char *fileName, uint32_t flags, HKLOG *handle) {
  if (!fileName || !*fileName || !handle) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    if (handle) *handle = 0;
    return 0;
  }
  *handle = 0;
  if (!g_initialized) return 0;
  if (flags & KLOG_NO_FILE) {
    fileName = "";
    // The name is now empty and OpenFile refuses an empty name, so keeping the flag would make the
    // creation fail.
    flags &= ~KLOG_OPEN_NOW;
  }
  KPLAT_FILE file = KPLAT_INVALID_FILE;
  if (flags & KLOG_OPEN_NOW) {
    file = OpenFile(fileName, flags);
    if (file == KPLAT_INVALID_FILE) return 0;
  }
  HKLOG value = static_cast<HKLOG>(KPlatInterlockedIncrement(&g_handleCounter));
  // The counter can wrap round to 0, which Lookup treats as no log; the next value is taken
  // instead.
  if (value == 0) value = static_cast<HKLOG>(KPlatInterlockedIncrement(&g_handleCounter));
  LogRecord *record = static_cast<LogRecord *>(KPlatAllocate(sizeof(LogRecord), 0));
  if (!record) {
    if (file != KPLAT_INVALID_FILE) KPlatCloseFile(file);
    return 0;
  }
  record->handle = value;
  record->next = nullptr;
  KErrCopyText(record->fileName, sizeof record->fileName, fileName);
  record->file = file;
  record->flags = flags;
  record->length = record->mark = 0;
  record->indent = 0;
  record->timeStamps = 1;
  record->buffer[0] = 0;
  // The record is filled in completely before it is linked, as other threads can reach it from
  // then on. It goes to the tail, so flushing and leak reports follow the order of linking within
  // a bucket.
  Bucket &bucket = g_buckets[value % 4];
  KPlatEnterCriticalSection(&bucket.lock);
  LogRecord **tail = &bucket.head;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
  KPlatLeaveCriticalSection(&bucket.lock);
  *handle = value;
  return 1;
}

void KLogClose(HKLOG handle) {
  LogRecord *closed = nullptr;
  {
    Lookup lookup(handle);
    LogRecord *record = lookup.record();
    if (!record) return;
    WriteOut(record);
    if (record->file != KPLAT_INVALID_FILE) KPlatCloseFile(record->file);
    // Walks the links rather than the records, so that removing the head needs no special case.
    for (LogRecord **link = &lookup.bucket()->head; *link; link = &(*link)->next)
      if (*link == record) {
        *link = record->next;
        break;
      }
    closed = record;
  }
  // Runs after the Lookup has left the lock. The record is already unlinked, so no other thread
  // can find it.
  ReleaseRecord(closed);
}

// --- entries ---------------------------------------------------------------------------------------------

void KLogWriteV(HKLOG handle, const char *format, va_list args) {
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  if (!record || !EnsureOpen(record)) return;
  // An entry that does not fit into the room left goes into an emptied
  // buffer; only one larger than the whole buffer is cut.
  if (format && record->length > 0) {
    va_list measure;
    // Measuring uses up an argument list, and AppendEntry still needs the original.
    va_copy(measure, args);
    int text = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    uint32_t indent = record->indent > 0 ? static_cast<uint32_t>(std::min(record->indent, kMaxIndent)) : 0;
    // Upper bound of the entry: 40 covers the stamp buffer and 2 the line end. With 49000 bytes
    // buffered, 16535 are free, so a text of 20000 characters has the buffer written out first.
    // The sum is 64-bit so that it cannot wrap.
    uint64_t needed = static_cast<uint64_t>(text > 0 ? text : 0) + indent + 40 + 2;
    if (needed > kBufferSize - 1 - record->length) {
      EchoNew(record);
      WriteOut(record);
    }
  }
  AppendEntry(record, format, args);
  FinishEntry(record);
}

void KLogWrite(HKLOG handle, const char *format, ...) {
  va_list args;
  va_start(args, format);
  KLogWriteV(handle, format, args);
  va_end(args);
}

void KLogWriteProvisional(HKLOG handle, const char *format, ...) {
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  if (!record || !EnsureOpen(record)) return;
  // Drops whatever was added since mark, which is the previous provisional entry if no other entry
  // followed it. With mark at 100, a first one may reach 140 and the next starts at 100 again.
  // FinishEntry is not called, so mark stays; the next ordinary entry keeps the provisional text
  // and echoes it along with its own.
  record->length = record->mark;
  record->buffer[record->length] = 0;
  va_list args;
  va_start(args, format);
  AppendEntry(record, format, args);
  va_end(args);
}

void KLogDump(HKLOG handle, const void *data, uint32_t size) {
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  if (!record || !EnsureOpen(record)) return;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  // Null data gives no rows, but FinishEntry still runs.
  if (!bytes) size = 0;
  uint32_t stampBlanks = 0;
  if (record->timeStamps) {
    char stamp[40];
    // Only the length is used: rows carry no stamp, but are moved right by its width to line up
    // with the text of stamped entries.
    stampBlanks = CurrentStamp(stamp, sizeof stamp);
  }
  for (uint32_t offset = 0; offset < size; offset += 8) {
    // A row is at most 80 characters. A dump larger than the buffer is
    // echoed and written out as it goes, so that no row is lost.
    if (kBufferSize - 1 - record->length < stampBlanks + kMaxIndent + 80) {
      EchoNew(record);
      WriteOut(record);
    }
    AppendBlanks(record, stampBlanks);
    AppendIndent(record);
    char row[96];
    int used = snprintf(row, sizeof row, "%04x: ", offset);
    for (uint32_t i = 0; i < 8; ++i) {
      if (offset + i < size) used += snprintf(row + used, sizeof row - static_cast<size_t>(used), "%02x ", bytes[offset + i]);
      else used += snprintf(row + used, sizeof row - static_cast<size_t>(used), "   ");
      if (i == 3 || i == 7) used += snprintf(row + used, sizeof row - static_cast<size_t>(used), "  ");
    }
    for (uint32_t i = 0; i < 8; ++i) {
      char c = ' ';
      if (offset + i < size) {
        unsigned char b = bytes[offset + i];
        // The bytes 41 00 1F come out as "A", a blank and a dot.
        c = b == 0 ? ' ' : (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
      }
      row[used++] = c;
      if (i == 3) row[used++] = ' ';
    }
    row[used++] = '\r';
    row[used++] = '\n';
    Append(record, row, static_cast<size_t>(used));
  }
  FinishEntry(record);
}

void KLogFlush(HKLOG handle) {
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  // Logs that have not opened their file hold no text. Nothing is echoed here, and a pending
  // provisional entry becomes permanent.
  if (record && record->file != KPLAT_INVALID_FILE) WriteOut(record);
}

void KLogFlushAll() {
  if (!g_initialized) return;
  for (Bucket &bucket : g_buckets) {
    KPlatEnterCriticalSection(&bucket.lock);
    for (LogRecord *record = bucket.head; record; record = record->next)
      if (record->file != KPLAT_INVALID_FILE) WriteOut(record);
    KPlatLeaveCriticalSection(&bucket.lock);
  }
}

// --- settings -------------------------------------------------------------------------------------------

int32_t KLogSetIndent(HKLOG handle, int32_t indent) {
  // An unknown handle returns 0, the same as a log whose indent was 0.
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  if (!record) return 0;
  int32_t previous = record->indent;
  record->indent = indent;
  return previous;
}

int32_t KLogAddIndent(HKLOG handle, int32_t delta) {
  Lookup lookup(handle);
  LogRecord *record = lookup.record();
  if (!record) return 0;
  int32_t previous = record->indent;
  // The sum is stored uncapped so that opposite steps cancel: 120 plus 20 is stored as 140 and
  // drawn as 128 blanks, and minus 20 leads back to 120.
  record->indent = previous + delta;
  return previous;
}

void KLogSetTimeStamps(HKLOG handle, int on) {
  Lookup lookup(handle);
  if (LogRecord *record = lookup.record()) record->timeStamps = on;
}

// The folder is read when a file is opened, not when its log is created, so it also applies to
// existing logs that have no entry yet. Null or an empty text brings back the executable's folder.
void KLogSetFolder(const char *folder) {
  if (!g_initialized) return;
  KPlatEnterCriticalSection(&g_folderLock);
  KErrCopyText(g_folder, sizeof g_folder, folder ? folder : "");
  size_t length = strlen(g_folder);
  // The added separator and its null need two bytes; a folder that fills the buffer is left
  // without one.
  if (length > 0 && length < sizeof g_folder - 1 && !IsSeparator(g_folder[length - 1])) {
    g_folder[length] = '/';
    g_folder[length + 1] = 0;
  }
  KPlatLeaveCriticalSection(&g_folderLock);
}

void KLogGetFolder(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  // Before KLogInitialize the folder lock does not exist yet, so the caller gets an empty text
  // without entering it.
  if (!g_initialized) {
    buffer[0] = 0;
    return;
  }
  KPlatEnterCriticalSection(&g_folderLock);
  KErrCopyText(buffer, size, g_folder);
  KPlatLeaveCriticalSection(&g_folderLock);
}
