// KFile2Map.cpp - where a name lives: the file map of every file below the
// game folder, the direct probes that replace it in direct mode, and the
// hand-over to the archive module and the zip reader.
//
// Names are game names: '\' separated and case-insensitive. The map's keys
// are relative names with '\' and compare without regard to case or slash
// direction; disk paths use the platform's separator. One walk of the
// folders at the first resolution replaces a status query per probe for
// every later open.

#include "KFile2Internal.h"

#include "KDir.h"
#include "KErr.h"
#include "KFileInternal.h"
#include "KMem.h"
#include "KPlatFile.h"
#include "KStr.h"
#include "KZip.h"
#include "stpl.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

struct FILEMAP {
  uint32_t hash;
  TSLink<FILEMAP> entryLink;
  TSLink<FILEMAP> bucketLink;
  char *key;
  char *path;
  uint32_t type;
};

namespace {

constexpr char kSeparator = '/';
constexpr uint32_t kFirstMask = 3;        // 4 buckets
constexpr uint32_t kLargestMask = 0x1FFF; // 8192 buckets
constexpr int32_t kGrowAt = 13;

using EntryList = TSExplicitList<FILEMAP, &FILEMAP::entryLink>;
using BucketList = TSExplicitList<FILEMAP, &FILEMAP::bucketLink>;

struct Settings {
  char base[KFILE2_PATH_SIZE];
  char sub[KFILE2_PATH_SIZE];
  char alt[KFILE2_PATH_SIZE];
  char mapDirectory[KFILE2_PATH_SIZE];
  bool direct = false;
  bool built = false;
  uint32_t extraFlags = SEARCH_DISK_PATH;
  bool diskInArchives = true;
};
Settings g_settings;

struct FileMap {
  EntryList entries;
  BucketList *buckets = nullptr;
  uint32_t mask = 0;
  int32_t chain = 0;
};
FileMap g_map;

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// Keys match whatever their case and slash direction, as their hash does.
bool SameKey(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (IsSlash(x) && IsSlash(y)) continue;
    if (tolower(static_cast<unsigned char>(x)) != tolower(static_cast<unsigned char>(y))) return false;
    if (!x) return true;
  }
}

// The folder setting with a trailing separator when it has none.
void StoreFolder(char *field, const char *path) {
  KStrCopy(field, path ? path : "", KFILE2_PATH_SIZE);
  uint32_t length = KStrLen(field);
  if (length && !IsSlash(field[length - 1]) && length + 1 < KFILE2_PATH_SIZE) {
    field[length] = kSeparator;
    field[length + 1] = '\0';
  }
}

const char *BaseName(const char *name) {
  const char *cut = name;
  for (const char *at = name; *at; ++at) {
    if (IsSlash(*at)) cut = at + 1;
  }
  return cut;
}

// The extension from the last '.' of the last part, or null.
const char *Extension(const char *name) {
  const char *dot = strrchr(BaseName(name), '.');
  return dot;
}

// --- the table -------------------------------------------------------------------

BucketList *NewBuckets(uint32_t count) {
  auto *buckets = static_cast<BucketList *>(KMEM_ALLOC(sizeof(BucketList) * count, KMEM_ZERO));
  for (uint32_t i = 0; i < count; ++i) new (&buckets[i]) BucketList();
  return buckets;
}

void Grow() {
  const uint32_t mask = g_map.mask * 2 + 1;
  BucketList *buckets = NewBuckets(mask + 1);
  for (FILEMAP *entry : g_map.entries) {
    g_map.buckets[entry->hash & g_map.mask].Unlink(entry);
    buckets[entry->hash & mask].LinkToTail(entry);
  }
  KMEM_FREE(g_map.buckets);
  g_map.buckets = buckets;
  g_map.mask = mask;
}

FILEMAP *Lookup(const char *key) {
  if (!g_map.buckets) return nullptr;
  const uint32_t hash = KStrHashName(key);
  for (FILEMAP *entry : g_map.buckets[hash & g_map.mask]) {
    if (entry->hash == hash && SameKey(entry->key, key)) return entry;
  }
  return nullptr;
}

// The first file mapped under a key wins; later ones are ignored.
void Insert(const char *key, const char *path, uint32_t type) {
  if (!g_map.buckets) {
    g_map.mask = kFirstMask;
    g_map.buckets = NewBuckets(kFirstMask + 1);
  }
  const uint32_t hash = KStrHashName(key);
  g_map.chain = g_map.chain > 3 ? g_map.chain - 3 : 0;
  for (FILEMAP *entry : g_map.buckets[hash & g_map.mask]) {
    ++g_map.chain;
    if (entry->hash == hash && SameKey(entry->key, key)) return;
  }
  auto *entry = static_cast<FILEMAP *>(KMemAlloc(sizeof(FILEMAP), "FILEMAP", KERR_LINE_OBJECT, KMEM_ZERO));
  entry->hash = hash;
  entry->key = KSTR_DUP(key);
  entry->path = KSTR_DUP(path);
  entry->type = type;
  g_map.entries.LinkToTail(entry);
  g_map.buckets[hash & g_map.mask].LinkToTail(entry);
  if (g_map.chain > kGrowAt && g_map.mask < kLargestMask) Grow();
}

void EmptyMap() {
  for (FILEMAP *entry : g_map.entries) {
    KMEM_FREE(entry->key);
    KMEM_FREE(entry->path);
    KMemFree(entry, "FILEMAP", KERR_LINE_OBJECT, 0);
  }
  g_map.entries.Reset();
  KMEM_FREE(g_map.buckets);
  g_map.buckets = nullptr;
  g_map.mask = 0;
  g_map.chain = 0;
}

// --- walking the folders -------------------------------------------------------------

// With a sub-directory set, root folders that begin it are not descended
// into: they are mapped as roots of their own (or not at all).
bool HiddenBySubDirectory(const std::string &relative) {
  const char *sub = g_settings.sub;
  if (!sub[0]) return false;
  for (size_t i = 0; i < relative.size(); ++i) {
    if (!sub[i]) return false;
    if (IsSlash(sub[i]) && IsSlash(relative[i])) continue;
    if (sub[i] != relative[i]) return false;
  }
  return true;
}

void MapFile(const std::string &relative, const std::string &path) {
  std::string key = relative;
  uint32_t type = KFILE2_TYPE_DISK;
  if (const char *dot = Extension(relative.c_str())) {
    if (KStrCmpI(dot, ".bz", 0x7FFFFFFF) == 0) {
      type = KFILE2_TYPE_BZ;
    } else if (KStrCmpI(dot, ".KAR", 0x7FFFFFFF) == 0) {
      type = KFILE2_TYPE_WRAPPER;
    }
    if (type != KFILE2_TYPE_DISK) key.erase(key.size() - strlen(dot));
  }
  if (!key.empty()) Insert(key.c_str(), path.c_str(), type);
}

// Names that do not fit a path field are left out rather than cut into
// another file's name; so are folders nested past it (a link loop ends there).
void ScanFolder(const std::string &root, const std::string &prefix, KDirSearch *search) {
  std::string folder = root;
  if (folder.empty() || !IsSlash(folder.back())) folder += kSeparator;
  while (const char *name = KDirNext(search)) {
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    const std::string relative = prefix.empty() ? std::string(name) : prefix + '\\' + name;
    const std::string path = folder + name;
    if (relative.size() >= KFILE2_PATH_SIZE || path.size() >= KFILE2_PATH_SIZE) continue;
    const uint32_t attributes = KPlatGetFileAttributes(path.c_str());
    if (attributes == KPLAT_INVALID_FILE_ATTRIBUTES) continue;
    if (!(attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY)) {
      MapFile(relative, path);
      continue;
    }
    if (HiddenBySubDirectory(relative)) continue;
    if (KDirSearch *inner = KDirOpen(path.c_str())) {
      ScanFolder(path, relative, inner);
      KDirClose(inner);
    }
  }
}

// A game name on the disk: the platform's separators.
std::string DiskForm(const std::string &name) {
  std::string path = name;
  for (char &c : path) {
    if (c == '\\') c = kSeparator;
  }
  return path;
}

// Opens a root, spelt as the disk spells it when its case differs.
KDirSearch *OpenRoot(const std::string &root) {
  std::string path = DiskForm(root);
  if (KDirSearch *search = KDirOpen(path.c_str())) return search;
  std::string resolved;
  if (!KFileFindDiskPath(path, &resolved)) return nullptr;
  return KDirOpen(resolved.c_str());
}

void ScanRoot(const std::string &root) {
  if (KDirSearch *search = OpenRoot(root)) {
    ScanFolder(DiskForm(root), "", search);
    KDirClose(search);
  }
}

void BuildFileMap() {
  KDirSearch *search = g_settings.base[0] ? OpenRoot(g_settings.base) : nullptr;
  const std::string root(search ? g_settings.base : ".");
  KDirClose(search);
  KStrCopy(g_settings.mapDirectory, g_settings.base, KFILE2_PATH_SIZE);
  ScanRoot(root);
  // The sub-directory sits inside the root: with no base directory set the
  // root is "." and a separator goes between them.
  if (g_settings.sub[0]) {
    std::string subRoot = root;
    if (!IsSlash(subRoot.back())) subRoot += kSeparator;
    ScanRoot(subRoot + g_settings.sub);
  }
  if (g_settings.alt[0]) ScanRoot(g_settings.alt);
  g_settings.built = true;
}

// --- direct probes ------------------------------------------------------------------

enum class Probe { kNothing, kFile, kOther };

// What is at the path (a game name or a disk path), matched without regard
// to case where the exact spelling is not there; *found is the disk path.
Probe ProbeDisk(const std::string &name, std::string *found) {
  const std::string path = DiskForm(name);
  if (path.empty() || path.size() >= KFILE2_PATH_SIZE) return Probe::kNothing;
  std::string resolved;
  if (!KFileFindDiskPath(path, &resolved)) return Probe::kNothing;
  *found = resolved;
  const uint32_t attributes = KPlatGetFileAttributes(resolved.c_str());
  if (attributes == KPLAT_INVALID_FILE_ATTRIBUTES) return Probe::kNothing;
  return attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY ? Probe::kOther : Probe::kFile;
}

int Found(const std::string &path, uint32_t type, char *out, uint32_t size, uint32_t *outType) {
  KStrCopy(out, path.c_str(), size);
  *outType = type;
  return 1;
}

uint32_t ArchiveFlags(uint32_t flags) {
  return g_settings.diskInArchives ? flags : flags & ~(SEARCH_DISK_PATH | SEARCH_DISK_BASENAME);
}

int FromArchives(const char *name, uint32_t flags, char *path, uint32_t size, uint32_t *type, HKARCHIVE *archive) {
  if (!KFileFileExistsIn(nullptr, name, ArchiveFlags(flags), archive)) return 0;
  return Found(name, KFILE2_TYPE_KAR, path, size, type);
}

int DirectResolve(const char *name, uint32_t flags, char *path, uint32_t size, uint32_t *type) {
  const std::string base = g_settings.base;
  const std::string sub = g_settings.sub;
  std::string found;
  if (ProbeDisk(base + name, &found) == Probe::kFile) return Found(found, KFILE2_TYPE_DISK, path, size, type);
  if (BaseName(name) != name && ProbeDisk(base + BaseName(name), &found) == Probe::kFile)
    return Found(found, KFILE2_TYPE_DISK, path, size, type);
  // Below base + sub-directory whatever exists decides: a folder there
  // named like the file fails the resolution.
  struct Decisive {
    std::string suffix;
    uint32_t type;
  };
  const std::string below = base + sub + name;
  for (const Decisive &probe : {Decisive{"", KFILE2_TYPE_DISK}, Decisive{".bz", KFILE2_TYPE_BZ}}) {
    const Probe seen = ProbeDisk(below + probe.suffix, &found);
    if (seen == Probe::kFile) return Found(found, probe.type, path, size, type);
    if (seen == Probe::kOther) return KErrSetLastError(2), 0;
  }
  if (!base.empty()) {
    if (ProbeDisk(sub + name, &found) == Probe::kFile) return Found(found, KFILE2_TYPE_DISK, path, size, type);
    if (ProbeDisk(sub + name + ".bz", &found) == Probe::kFile) return Found(found, KFILE2_TYPE_BZ, path, size, type);
  }
  Probe seen = ProbeDisk(below + ".KAR", &found);
  if (seen == Probe::kFile) return Found(found, KFILE2_TYPE_WRAPPER, path, size, type);
  if (seen == Probe::kOther) return KErrSetLastError(2), 0;
  if (g_settings.alt[0]) {
    seen = ProbeDisk(base + g_settings.alt + name, &found);
    if (seen == Probe::kFile) return Found(found, KFILE2_TYPE_DISK, path, size, type);
    if (seen == Probe::kOther) return KErrSetLastError(2), 0;
  }
  if (KZipFileExists(name)) return Found(name, KFILE2_TYPE_ZIP, path, size, type);
  return FromArchives(name, flags, path, size, type, nullptr);
}

int FromMap(const char *key, char *path, uint32_t size, uint32_t *type) {
  const FILEMAP *entry = Lookup(key);
  if (!entry) return 0;
  return Found(entry->path, entry->type, path, size, type);
}

}  // namespace

int KFile2ResolveName(const char *name, char *path, uint32_t size, uint32_t flags, uint32_t *type,
                      HKARCHIVE *archive) {
  if (archive) *archive = nullptr;
  if (!name || !path || !size || !type) return KErrSetLastError(87), 0;
  flags |= g_settings.extraFlags;
  const bool driveOrShare = (name[0] == '\\' && name[1] == '\\') || (name[0] && name[1] == ':');
  if (g_settings.direct || driveOrShare) return DirectResolve(name, flags, path, size, type);
  if (!g_settings.built) BuildFileMap();
  if (flags & 3) {
    if ((flags & SEARCH_DISK_BASENAME) && FromMap(BaseName(name), path, size, type)) return 1;
    if (FromMap(name, path, size, type)) return 1;
    if (strcmp(g_settings.mapDirectory, g_settings.base) != 0) {
      const std::string prefixed = std::string(g_settings.base) + name;
      if (FromMap(prefixed.c_str(), path, size, type)) return 1;
    }
  }
  return FromArchives(name, flags, path, size, type, archive);
}

int KFile2FileExists(const char *name, uint32_t searchFlags) {
  char path[KFILE2_PATH_SIZE];
  uint32_t type = 0;
  return KFile2ResolveName(name, path, sizeof path, searchFlags, &type, nullptr);
}

int KFile2SetBaseDirectory(const char *path) {
  StoreFolder(g_settings.base, path);
  KFileSetBaseDirectory(g_settings.base);
  return 1;
}

int KFile2GetBaseDirectory(char *buffer, uint32_t size) {
  if (buffer && size) KStrCopy(buffer, g_settings.base, size);
  return 1;
}

int KFile2SetSubDirectory(const char *path) {
  StoreFolder(g_settings.sub, path);
  return 1;
}

const char *KFile2GetSubDirectory() { return g_settings.sub; }

int KFile2SetAltDirectory(const char *path) {
  StoreFolder(g_settings.alt, path);
  return 1;
}

int KFile2UseFileMap(int use) {
  g_settings.direct = use == 0;
  return 1;
}

int KFile2InvalidateFileMap() {
  KFile2FreeFileMap();
  return 1;
}

int KFile2EmptyFileMap() {
  EmptyMap();
  g_settings.built = true;
  return 1;
}

int KFile2SetSearchFlags(uint32_t flags) {
  g_settings.extraFlags = flags & 3;
  KFileSetSearchFlags(flags);
  return 1;
}

int KFile2ExcludeDiskFromArchives() {
  g_settings.diskInArchives = false;
  return 1;
}

void KFile2FreeFileMap() {
  EmptyMap();
  g_settings.built = false;
}

uint32_t KFile2ArchiveSearchFlags(uint32_t flags) { return ArchiveFlags((flags | g_settings.extraFlags) & 3); }

uint32_t KFile2MapCount() { return static_cast<uint32_t>(g_map.entries.Count()); }
uint32_t KFile2MapBuckets() { return g_map.buckets ? g_map.mask + 1 : 0; }
