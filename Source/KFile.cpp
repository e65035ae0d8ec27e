// KFile.cpp - the archive registry: the process-wide list of open archives,
// folder views and groups, kept by priority; the settings that steer a
// search; the search of a name through the list and on the disk; and the
// module's shutdown.
//
// Locks: the archive-list lock guards the list and every record's reference
// count and is held for a whole search; the settings lock is taken briefly
// and innermost; each archive's I/O lock serialises reads of its unit.
#include "KFile.h"

#include "IOUnit.h"
#include "KErr.h"
#include "KFileInternal.h"
#include "KLock.h"
#include "KMem.h"
#include "KPlatBase.h"
#include "KPlatFile.h"
#include "KStr.h"

#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorFileInvalid = 1006;
constexpr uint32_t kGroupCapacity = 8;
constexpr uint32_t kStreamBlock = 4096;

struct Settings {
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint32_t searchFlags = 0;
  char baseDirectory[KFILE_PATH_SIZE] = {};
};

KStaticLock g_listLock;
KStaticLock g_settingsLock;
ARCHIVEREC *g_first;  // the list, highest priority first
ARCHIVEREC *g_last;
Settings g_settings;

// --- the list ----------------------------------------------------------------

void Unlink(ARCHIVEREC *record) {
  (record->previous ? record->previous->next : g_first) = record->next;
  (record->next ? record->next->previous : g_last) = record->previous;
  record->previous = record->next = nullptr;
}

void InsertBefore(ARCHIVEREC *record, ARCHIVEREC *before) {
  record->next = before;
  record->previous = before ? before->previous : g_last;
  (record->previous ? record->previous->next : g_first) = record;
  (before ? before->previous : g_last) = record;
}

// In front of the first record whose priority is lower or equal, so that
// among equals the newest comes first. Groups stay at the end.
void InsertByPriority(ARCHIVEREC *record) {
  ARCHIVEREC *at = g_first;
  while (at && !at->isGroup && at->priority > record->priority) at = at->next;
  while (at && at->isGroup) at = at->next;
  InsertBefore(record, at);
}

bool Listed(const ARCHIVEREC *record) {
  for (const ARCHIVEREC *at = g_first; at; at = at->next) {
    if (at == record) return true;
  }
  return false;
}

bool AnyArchiveOpen() {
  for (const ARCHIVEREC *at = g_first; at; at = at->next) {
    if (!at->isGroup) return true;
  }
  return false;
}

ARCHIVEREC *NewRecord() { return KFileNewRecord<ARCHIVEREC>("ARCHIVEREC"); }

// A record for an archive read through `unit`, not yet listed.
ARCHIVEREC *NewArchiveRecord(const char *name, IOUnit *unit, int32_t priority, uint32_t flags) {
  ARCHIVEREC *record = NewRecord();
  KStrCopy(record->name, name, sizeof record->name);
  record->unit = unit;
  record->priority = priority;
  record->readThread = (flags & ARCHIVE_READ_THREAD) != 0;
  record->noDiskFiles = (flags & ARCHIVE_NO_DISK_FILES) != 0;
  return record;
}

void DestroyRecord(ARCHIVEREC *record) {
  if (record->unit) IOUnitRelease(record->unit);
  FreeArchiveTables(&record->tables);
  KMEM_FREE(record->members);
  ARCHIVEREC *base = record->base;
  KFileFreeRecord(record, "ARCHIVEREC");
  if (base) KFileReleaseArchive(base);
}

// --- settings and paths ---------------------------------------------------------

// The base directory, with the executable's folder when none is set. Called
// with the settings lock held.
void EnsureBaseDirectory() {
  if (g_settings.baseDirectory[0]) return;
  char path[KFILE_PATH_SIZE];
  if (!KPlatGetModuleFileName(path, sizeof path)) return;
  char *slash = strrchr(path, '/');
  if (!slash) return;
  slash[1] = '\0';
  KStrCopy(g_settings.baseDirectory, path, sizeof g_settings.baseDirectory);
}

std::string BaseDirectory() {
  g_settingsLock.Enter();
  EnsureBaseDirectory();
  std::string base = g_settings.baseDirectory;
  g_settingsLock.Leave();
  return base;
}

// A name from a game uses '\'; on the disk the platform's separator.
std::string DiskForm(const char *name) {
  std::string path(name);
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool IsAbsolute(const char *name) {
  return name[0] == '\\' || name[0] == '/' || strstr(name, ":\\") || strstr(name, "\\\\");
}

// The full-path normalisation of a combined path, done on the text: "." and
// empty parts go, ".." takes the part before it away.
std::string Normalise(const std::string &path) {
  std::string out;
  size_t at = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      size_t cut = out.find_last_of('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end + 1;
  }
  if (!absolute && !out.empty()) out.erase(0, 1);
  return out.empty() ? (absolute ? "/" : ".") : out;
}

bool IsPlainFile(const std::string &path) {
  uint32_t attributes = KPlatGetFileAttributes(path.c_str());
  return attributes != KPLAT_INVALID_FILE_ATTRIBUTES && !(attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY);
}

// --- names from a game are case-insensitive ------------------------------------
//
// Where the exact disk path does not exist, each missing part is looked up
// in its folder without regard to case. Folder listings are cached with the
// folder's modification time, so a repeated look-up costs a status query per
// folder and no scan, and a folder that changed is listed again.

struct FolderListing {
  uint64_t modified;
  std::vector<std::string> names;
};

KStaticLock g_folderLock;
std::map<std::string, FolderListing> *g_folders;
uint32_t g_folderScans;

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The entry of `folder` whose name matches `part` but for case.
bool FindInFolder(const std::string &folder, const std::string &part, std::string *actual) {
  KPLAT_FILE_ATTRIBUTE_DATA data{};
  if (!KPlatGetFileAttributesEx(folder.c_str(), &data) || !(data.attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY))
    return false;
  g_folderLock.Enter();
  if (!g_folders) g_folders = new std::map<std::string, FolderListing>();
  FolderListing &listing = (*g_folders)[folder];
  if (listing.modified != data.lastWriteTime || listing.names.empty()) {
    listing.modified = data.lastWriteTime;
    listing.names.clear();
    ++g_folderScans;
    KPlatListFolder(
        folder.c_str(),
        [](const char *name, void *context) {
          static_cast<std::vector<std::string> *>(context)->emplace_back(name);
          return 1;
        },
        &listing.names);
  }
  bool found = false;
  for (const std::string &name : listing.names) {
    if (SameIgnoringCase(name, part)) {
      *actual = name;
      found = true;
      break;
    }
  }
  g_folderLock.Leave();
  return found;
}

// The path with each part as the disk spells it; false when some part has
// no match at all.
bool ResolveCase(const std::string &path, std::string *resolved) {
  std::string at = path[0] == '/' ? "" : ".";
  size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    std::string next = at + "/" + part;
    if (KPlatGetFileAttributes(next.c_str()) == KPLAT_INVALID_FILE_ATTRIBUTES) {
      std::string actual;
      if (!FindInFolder(at.empty() ? "/" : at, part, &actual)) return false;
      next = at + "/" + actual;
    }
    at = next;
  }
  *resolved = path[0] == '/' ? at : at.substr(2);
  return true;
}

// A plain file at the path, or at the path spelt as the disk spells it; the
// path becomes the one that exists.
bool FindPlainFile(std::string *path) {
  if (IsPlainFile(*path)) return true;
  std::string resolved;
  if (path->empty() || !ResolveCase(*path, &resolved) || !IsPlainFile(resolved) || resolved.size() >= KFILE_PATH_SIZE)
    return false;
  *path = resolved;
  return true;
}

void FreeFolderCache() {
  g_folderLock.Enter();
  delete g_folders;
  g_folders = nullptr;
  g_folderLock.Leave();
}

// Base directory + name, normalised; false when it does not fit the path
// fields (such a name is simply not found).
bool BelowBase(const std::string &base, const std::string &name, std::string *path) {
  *path = Normalise(base + name);
  return path->size() < KFILE_PATH_SIZE;
}

// The disk look-up of one name; the found path goes to `found`.
bool DiskLookup(const char *name, uint32_t flags, char *found) {
  std::string path;
  const std::string base = BaseDirectory();
  if (flags & SEARCH_DISK_BASENAME) {
    const char *slash = strrchr(name, '\\');
    if (BelowBase(base, DiskForm(slash ? slash + 1 : name), &path) && FindPlainFile(&path)) {
      if (found) KStrCopy(found, path.c_str(), KFILE_PATH_SIZE);
      return true;
    }
  }
  if (flags & SEARCH_DISK_PATH) {
    bool fits = true;
    if (IsAbsolute(name)) {
      path = DiskForm(name);
      fits = path.size() < KFILE_PATH_SIZE;
    } else {
      fits = BelowBase(base, DiskForm(name), &path);
    }
    if (fits && FindPlainFile(&path)) {
      if (found) KStrCopy(found, path.c_str(), KFILE_PATH_SIZE);
      return true;
    }
  }
  return false;
}

}  // namespace

bool KFileFindDiskPath(const std::string &path, std::string *resolved) {
  if (path.empty()) return false;
  if (KPlatGetFileAttributes(path.c_str()) != KPLAT_INVALID_FILE_ATTRIBUTES) {
    *resolved = path;
    return true;
  }
  return ResolveCase(path, resolved) && resolved->size() < KFILE_PATH_SIZE;
}

uint32_t KFileDefaultSearchFlags() {
  g_settingsLock.Enter();
  uint32_t stored = g_settings.searchFlags;
  g_settingsLock.Leave();
  if (stored != 0) return stored & 3;
  g_listLock.Enter();
  bool open = AnyArchiveOpen();
  g_listLock.Leave();
  return open ? 0 : SEARCH_DISK_PATH;
}

namespace {

// --- opening -------------------------------------------------------------------

// "(attributes)" of this archive alone, with the current locale and
// platform. Whatever goes wrong leaves the extensions zero.
void ReadAttributes(ARCHIVEREC *record) {
  g_settingsLock.Enter();
  const uint16_t locale = g_settings.locale;
  const uint8_t platform = g_settings.platform;
  g_settingsLock.Leave();
  const int32_t entry = FindArchiveEntry(record->tables, KAR_ATTRIBUTES_NAME, locale, platform);
  if (entry < 0) return;
  const HashEntry &hash = record->tables.hashTable[entry];
  if (hash.platform & HASH_PLATFORM_DELETE_MARKER) return;
  const uint32_t size = record->tables.blockTable[hash.blockIndex].disk.fileSize;
  if (size > ArchiveAttributesLimit(record->tables.header.blockTableSize)) return;
  auto *bytes = static_cast<uint8_t *>(KMEM_ALLOC(size ? size : 1, 0));
  record->ioLock.Enter();
  uint32_t error = ReadArchiveEntry(record->unit, record->tables, hash.blockIndex, KAR_ATTRIBUTES_NAME, bytes);
  record->ioLock.Leave();
  if (!error) record->hasAttributes = ApplyArchiveAttributes(&record->tables, bytes, size) != 0;
  KMEM_FREE(bytes);
}

IOUnit *OpenArchiveUnit(const std::string &path, uint32_t flags, const void *key, uint32_t keyLength) {
  IOFILEUNIT_OPEN open = {path.c_str(), KPLAT_GENERIC_READ, KPLAT_FILE_SHARE_READ, KPLAT_OPEN_EXISTING,
                          KPLAT_FILE_ATTRIBUTE_NORMAL};
  IOUnit *unit = IOFileUnitCreate(&open, 0);
  if (!unit || !(flags & ARCHIVE_STREAM_CIPHER) || !key || keyLength == 0) return unit;
  return KFileStreamCipherStack(unit, key, keyLength);
}

}  // namespace

// The common end of every archive open: the header search in the record's
// region, the tables, the list, the handle and "(attributes)". A failure
// destroys the record (closing a containing file) and leaves nothing listed.
static int FinishOpen(ARCHIVEREC *record, uint32_t flags, uint32_t step, uint64_t regionStart, HKARCHIVE *archive) {
  uint64_t start = 0;
  uint32_t error = FindArchiveHeader(record->unit, regionStart, record->regionEnd, step,
                                     (flags & ARCHIVE_HEADER_AT_START) != 0, &record->header, &start);
  if (!error) error = LoadArchiveTables(record->unit, record->header, start, &record->tables);
  if (error) {
    if (record->containingFile) KFileCloseFile(record->containingFile);
    record->containingFile = nullptr;
    DestroyRecord(record);
    KErrSetLastError(error);
    return 0;
  }
  record->archiveStart = start;
  record->sectorSize = record->tables.sectorSize;
  g_listLock.Enter();
  InsertByPriority(record);
  g_listLock.Leave();
  if (record->readThread) StartReadThread();
  *archive = record;
  ReadAttributes(record);
  return 1;
}

IOUnit *KFileStreamCipherStack(IOUnit *file, const void *key, uint32_t keyLength) {
  IOARC4UNIT_CREATE cipher = {key, keyLength, kStreamBlock};
  IOUnit *arc4 = key && keyLength && keyLength <= 256 ? IOARC4UnitCreate(&cipher, file) : nullptr;
  IOALIGNUNIT_CREATE align = {0, kStreamBlock, 4, 0, 1, 1};
  IOUnit *top = arc4 ? IOAlignUnitCreate(&align, arc4) : nullptr;
  if (!top) IOUnitRelease(arc4 ? arc4 : file);
  return top;
}

// --- handles ---------------------------------------------------------------------

ARCHIVEREC *KFileValidateArchive(HKARCHIVE archive) {
  if (!archive) return nullptr;
  g_listLock.Enter();
  const bool listed = Listed(archive);
  if (listed) ++archive->refCount;
  g_listLock.Leave();
  return listed ? archive : nullptr;
}

void KFileReleaseArchive(ARCHIVEREC *record) {
  if (!record) return;
  g_listLock.Enter();
  const bool last = --record->refCount == 0;
  g_listLock.Leave();
  if (last) DestroyRecord(record);
}

int KFileOpenArchive(const char *name, int32_t priority, uint32_t flags, HKARCHIVE *archive) {
  return KFileOpenArchiveWithKey(name, priority, flags, archive, nullptr, 0);
}

int KFileOpenArchiveWithKey(const char *name, int32_t priority, uint32_t flags, HKARCHIVE *archive,
                            const void *key, uint32_t keyLength) {
  if (!archive || !name || !*name) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *archive = nullptr;
  InitHashCipherTable();
  std::string path = DiskForm(name);
  if (!FindPlainFile(&path) && !IsAbsolute(name)) {
    if (!BelowBase(BaseDirectory(), path, &path)) {
      KErrSetLastError(kErrorFileNotFound);
      return 0;
    }
    FindPlainFile(&path);  // as the disk spells it, where it is there
  }
  IOUnit *unit = OpenArchiveUnit(path, flags, key, keyLength);
  uint64_t size = 0;
  if (!unit || !unit->GetSize(&size)) {
    if (unit) IOUnitRelease(unit);
    KErrSetLastError(kErrorFileNotFound);
    return 0;
  }
  ARCHIVEREC *record = NewArchiveRecord(name, unit, priority, flags);
  record->regionEnd = size;
  const bool stream = (flags & ARCHIVE_STREAM_CIPHER) && key && keyLength;
  if (!stream) KStrCopy(record->diskPath, path.c_str(), sizeof record->diskPath);
  return FinishOpen(record, flags, stream ? KAR_SEARCH_STEP_STREAM : KAR_SEARCH_STEP, 0, archive);
}

int KFileOpenNestedArchive(HKARCHIVE scope, const char *name, int32_t priority, uint32_t flags, HKARCHIVE *archive) {
  if (!archive || !name || !*name) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *archive = nullptr;
  HKFILE file = nullptr;
  const int opened = KFileOpenFile(scope, name, KFileDefaultSearchFlags(), &file);
  if (!opened) return 0;
  if (opened == FIND_ON_DISK) {
    // A loose copy on the disk is opened as an archive file of its own.
    KFileCloseFile(file);
    char path[KFILE_PATH_SIZE];
    if (DiskLookup(name, KFileDefaultSearchFlags(), path)) return KFileOpenArchive(path, priority, flags, archive);
    return 1;
  }
  // The nested archive is read in place, so its bytes must be stored as
  // they are.
  BlockEntryEx block{};
  ARCHIVEREC *container = KFileStoredFileInfo(file, &block);
  if (!container || (block.disk.flags & BLOCK_COMPRESSED_OR_ENCRYPTED)) {
    KFileCloseFile(file);
    KErrSetLastError(kErrorFileInvalid);
    return 0;
  }
  IOREFUNIT_CREATE ref = {container->unit};
  IOUnit *unit = IORefUnitCreate(&ref, 0);
  if (!unit) {
    KFileCloseFile(file);
    KErrSetLastError(kErrorFileInvalid);
    return 0;
  }
  ARCHIVEREC *record = NewArchiveRecord(name, unit, priority, flags & ~ARCHIVE_READ_THREAD);
  record->readThread = container->readThread;
  record->containingFile = file;
  record->regionEnd = uint64_t{block.disk.dataOffset} + block.disk.fileSize;
  return FinishOpen(record, flags, KAR_SEARCH_STEP, block.disk.dataOffset, archive);
}

int KFileOpenArchiveFolder(HKARCHIVE base, const char *prefix, int32_t priority, uint32_t, HKARCHIVE *view) {
  if (!view || !prefix || !*prefix) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  *view = nullptr;
  ARCHIVEREC *owner = KFileValidateArchive(base);
  // A view of a view or of a group has no tables to show.
  if (!owner || owner->isGroup || owner->base) {
    KFileReleaseArchive(owner);
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  ARCHIVEREC *record = NewRecord();
  KStrCopy(record->name, owner->name, sizeof record->name);
  KStrCopy(record->prefix, prefix, sizeof record->prefix);
  record->priority = priority;
  record->base = owner;  // keeps the validation's reference
  IOREFUNIT_CREATE ref = {owner->unit};
  record->unit = IORefUnitCreate(&ref, 0);
  g_listLock.Enter();
  InsertByPriority(record);
  g_listLock.Leave();
  *view = record;
  return 1;
}

int KFileAddArchiveToGroup(HKARCHIVE *group, HKARCHIVE archive) {
  if (!group) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  ARCHIVEREC *member = KFileValidateArchive(archive);
  if (!member || member->isGroup) {
    KFileReleaseArchive(member);
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  g_listLock.Enter();
  ARCHIVEREC *record = *group;
  if (!record) {
    record = NewRecord();
    record->isGroup = true;
    record->priority = INT32_MIN;
    record->disableCount = 1;  // never visited as a list member
    record->capacity = kGroupCapacity;
    record->members = static_cast<ARCHIVEREC **>(KMEM_ALLOC(sizeof(ARCHIVEREC *) * kGroupCapacity, KMEM_ZERO));
    InsertBefore(record, nullptr);
    *group = record;
  } else if (!Listed(record) || !record->isGroup) {
    g_listLock.Leave();
    KFileReleaseArchive(member);
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (record->count == record->capacity) {
    record->capacity *= 2;
    record->members = static_cast<ARCHIVEREC **>(
        KMEM_REALLOC(record->members, sizeof(ARCHIVEREC *) * record->capacity, KMEM_ZERO));
  }
  // Members whose handle no longer validates are passed over.
  uint32_t at = 0;
  while (at < record->count && !(Listed(record->members[at]) && record->members[at]->priority <= member->priority))
    ++at;
  memmove(record->members + at + 1, record->members + at, sizeof(ARCHIVEREC *) * (record->count - at));
  record->members[at] = member;
  ++record->count;
  g_listLock.Leave();
  KFileReleaseArchive(member);
  return 1;
}

int KFileCloseArchive(HKARCHIVE archive) {
  ARCHIVEREC *record = KFileValidateArchive(archive);
  if (!record) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  g_listLock.Enter();
  ARCHIVEREC *base = record->base;
  HKFILE containing = record->containingFile;
  record->base = nullptr;
  record->containingFile = nullptr;
  if (Listed(record)) {
    Unlink(record);
    --record->refCount;  // the list's reference; the validation's is still held
  }
  g_listLock.Leave();
  if (containing) KFileCloseFile(containing);
  KFileReleaseArchive(base);
  KFileReleaseArchive(record);
  return 1;
}

uint32_t KFileGroupMembers(ARCHIVEREC *group, HKARCHIVE **members) {
  g_listLock.Enter();
  const uint32_t count = group->isGroup ? group->count : 0;
  *members = static_cast<HKARCHIVE *>(KMEM_ALLOC(sizeof(HKARCHIVE) * (count ? count : 1), 0));
  for (uint32_t i = 0; i < count; ++i) (*members)[i] = group->members[i];
  g_listLock.Leave();
  return count;
}

int KFileCloseArchiveGroup(HKARCHIVE group) {
  ARCHIVEREC *record = KFileValidateArchive(group);
  if (!record || !record->isGroup) {
    KFileReleaseArchive(record);
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  for (uint32_t i = 0; i < record->count; ++i) {
    if (ARCHIVEREC *member = KFileValidateArchive(record->members[i])) {
      KFileReleaseArchive(member);
      KFileCloseArchive(member);
    }
  }
  KFileReleaseArchive(record);
  return KFileCloseArchive(record);
}

int KFileEnableArchive(HKARCHIVE archive, int enable) {
  ARCHIVEREC *record = KFileValidateArchive(archive);
  if (!record) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  record->archiveLock.Enter();
  record->disableCount += enable ? -1 : 1;
  record->archiveLock.Leave();
  KFileReleaseArchive(record);
  return 1;
}

int KFileGetArchiveName(HKARCHIVE archive, char *buffer, uint32_t size) {
  if (!buffer || size == 0) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  ARCHIVEREC *record = KFileValidateArchive(archive);
  if (!record) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  KStrCopy(buffer, record->name, size);
  KFileReleaseArchive(record);
  return 1;
}

int KFileGetArchivePriority(HKARCHIVE archive, int32_t *priority) {
  if (!priority) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  ARCHIVEREC *record = KFileValidateArchive(archive);
  if (!record) {
    KErrSetLastError(kErrorInvalidHandle);
    return 0;
  }
  *priority = record->priority;
  KFileReleaseArchive(record);
  return 1;
}

// --- the search ----------------------------------------------------------------------

int KFileFindFile(HKARCHIVE scope, const char *name, uint32_t flags, ARCHIVEREC **owner, ARCHIVEREC **through,
                  BlockEntryEx **block, char *diskPath) {
  if (owner) *owner = nullptr;
  if (through) *through = nullptr;
  if (block) *block = nullptr;
  if (diskPath) diskPath[0] = '\0';
  if (!name) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return FIND_NONE;
  }
  InitHashCipherTable();
  if (scope) {
    ARCHIVEREC *group = KFileValidateArchive(scope);
    if (!group) {
      KErrSetLastError(kErrorInvalidHandle);
      return FIND_NONE;
    }
    if (group->isGroup) {
      // Each member in order; the first answer counts.
      int result = FIND_NONE;
      for (uint32_t i = 0; i < group->count && result == FIND_NONE; ++i) {
        if (ARCHIVEREC *member = KFileValidateArchive(group->members[i])) {
          result = KFileFindFile(member, name, flags, owner, through, block, diskPath);
          KFileReleaseArchive(member);
        }
      }
      KFileReleaseArchive(group);
      if (result == FIND_NONE) KErrSetLastError(kErrorFileNotFound);
      return result;
    }
    KFileReleaseArchive(group);
  }
  g_settingsLock.Enter();
  const uint16_t locale = g_settings.locale;
  const uint8_t platform = g_settings.platform;
  g_settingsLock.Leave();
  const uint32_t disk = flags & 3;

  g_listLock.Enter();
  if (scope && !Listed(scope)) {
    g_listLock.Leave();
    KErrSetLastError(kErrorInvalidHandle);
    return FIND_NONE;
  }
  if (!g_first && disk && DiskLookup(name, disk, diskPath)) {
    g_listLock.Leave();
    return FIND_ON_DISK;
  }
  for (ARCHIVEREC *at = g_first; at; at = at->next) {
    if ((scope && at != scope) || at->disableCount > 0 || at->isGroup) continue;
    ARCHIVEREC *tables = at->base ? at->base : at;
    std::string searchName = name;
    if (at->base && at->prefix[0]) searchName = std::string(at->prefix) + "\\" + name;
    // The combined name must fit the path fields; a longer one is not found.
    if (searchName.size() >= KFILE_PATH_SIZE) continue;
    if (disk && !tables->noDiskFiles && DiskLookup(searchName.c_str(), disk, diskPath)) {
      g_listLock.Leave();
      return FIND_ON_DISK;
    }
    const int32_t entry = FindArchiveEntry(tables->tables, searchName.c_str(), locale, platform);
    if (entry < 0) continue;
    const HashEntry &hash = tables->tables.hashTable[entry];
    BlockEntryEx &found = tables->tables.blockTable[hash.blockIndex];
    int result = FIND_IN_ARCHIVE;
    uint32_t error = 0;
    if (hash.platform & HASH_PLATFORM_DELETE_MARKER) {
      result = FIND_DELETED;
      error = kErrorFileNotFound;
    } else if (!(found.disk.flags & BLOCK_EXISTS)) {
      result = FIND_NONE;
      error = kErrorFileInvalid;
    } else {
      if (owner) ++tables->refCount, *owner = tables;
      if (through) ++at->refCount, *through = at;
      if (block) *block = &found;
    }
    g_listLock.Leave();
    if (error) KErrSetLastError(error);
    return result;
  }
  g_listLock.Leave();
  KErrSetLastError(kErrorFileNotFound);
  return FIND_NONE;
}

int KFileFileExists(const char *name) {
  int result = KFileFindFile(nullptr, name, KFileDefaultSearchFlags(), nullptr, nullptr, nullptr, nullptr);
  return result == FIND_DELETED ? FIND_NONE : result;
}

int KFileFileExistsIn(HKARCHIVE scope, const char *name, uint32_t flags, HKARCHIVE *archive) {
  ARCHIVEREC *through = nullptr;
  int result = KFileFindFile(scope, name, flags, nullptr, &through, nullptr, nullptr);
  if (archive) *archive = through;
  KFileReleaseArchive(through);
  return result == FIND_DELETED ? FIND_NONE : result;
}

int KFileIsMarkedDeleted(HKARCHIVE scope, const char *name) {
  return KFileFindFile(scope, name, 0, nullptr, nullptr, nullptr, nullptr) == FIND_DELETED;
}

// --- settings ------------------------------------------------------------------------

int KFileSetSearchFlags(uint32_t flags) {
  g_settingsLock.Enter();
  g_settings.searchFlags = flags;
  g_settingsLock.Leave();
  return 1;
}

uint32_t KFileStoredSearchFlags() {
  g_settingsLock.Enter();
  const uint32_t flags = g_settings.searchFlags;
  g_settingsLock.Leave();
  return flags;
}

int KFileSetLocale(uint16_t locale) {
  g_settingsLock.Enter();
  g_settings.locale = locale;
  g_settingsLock.Leave();
  return 1;
}

uint16_t KFileGetLocale() {
  g_settingsLock.Enter();
  uint16_t locale = g_settings.locale;
  g_settingsLock.Leave();
  return locale;
}

int KFileSetPlatform(uint8_t platform) {
  g_settingsLock.Enter();
  g_settings.platform = platform;
  g_settingsLock.Leave();
  return 1;
}

int KFileSetBaseDirectory(const char *path) {
  if (!path) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  std::string folder = DiskForm(path);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The folder, its separator and the NUL fit the 260-byte field.
  if (folder.size() + 1 > KFILE_PATH_SIZE) {
    KErrSetLastError(kErrorBadPathname);
    return 0;
  }
  g_settingsLock.Enter();
  KStrCopy(g_settings.baseDirectory, folder.c_str(), sizeof g_settings.baseDirectory);
  g_settingsLock.Leave();
  return 1;
}

int KFileGetBaseDirectory(char *buffer, uint32_t size) {
  if (!buffer || size == 0) {
    KErrSetLastError(KERR_WIN_INVALID_PARAMETER);
    return 0;
  }
  g_settingsLock.Enter();
  EnsureBaseDirectory();
  KStrCopy(buffer, g_settings.baseDirectory, size);
  g_settingsLock.Leave();
  return 1;
}

int KFileShutdown() {
  StopAllAudioStreams();
  StopReadThread();
  KFileCloseAllFiles();
  g_listLock.Enter();
  // Views let go of listed bases first, so that no view is left pointing at
  // a base destroyed before it; an unlisted base goes with its last view.
  for (ARCHIVEREC *at = g_first; at; at = at->next) {
    if (at->base && Listed(at->base)) {
      --at->base->refCount;
      at->base = nullptr;
    }
  }
  while (ARCHIVEREC *record = g_first) {
    Unlink(record);
    record->containingFile = nullptr;  // closed with every other file
    if (!record->isGroup) KErrReportLeak("HKARCHIVE", record->name);
    // Whatever else refers to the record is gone with the module.
    record->refCount = 0;
    g_listLock.Leave();
    DestroyRecord(record);
    g_listLock.Enter();
  }
  g_listLock.Leave();
  FreeHashCipherTable();
  FreeFolderCache();
  return 1;
}

uint32_t KFileFolderScans() {
  g_folderLock.Enter();
  const uint32_t scans = g_folderScans;
  g_folderLock.Leave();
  return scans;
}
