// KPlatRegistry.cpp - the registry's two hives as text files.
//
// The user hive is $XDG_CONFIG_HOME/kiln/user.reg (~/.config when unset), the
// machine hive /etc/kiln/system.reg; KILN_REGISTRY_DIR puts both in one
// folder of its own. A handle is a hive and a key path, looked up again on
// every call, so a key that another process deleted reads as deleted.
//
// Reading parses the file once and keeps the result while the file's identity
// (device, inode, size, change times) stays the same; one stat per call tells.
// Every change runs read-modify-write under an advisory lock on a companion
// file "<hive>.lock": the hive is read afresh, changed, written whole to
// "<hive>.tmp" in the same folder, synced and renamed over the hive. A writer
// killed at any point leaves either the old file or the new one, and the lock
// dies with it; two processes changing different values each keep their
// change. A file that does not parse is never written over: reads and writes
// fail with 1009 and the reason goes to the debugger output once per file.
#include "KPlatRegistry.h"
#include "KPlatBase.h"
#include "KPlatHive.h"

#include "KStr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct FileIdentity {
  bool exists;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;

  bool operator==(const FileIdentity &o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Hive {
  const char *rootName;
  const char *fileName;
  bool machine;
  // What was read last: valid only for `path` and `identity`.
  std::string path;
  bool loaded;
  FileIdentity identity;
  bool bad;           // the file at `identity` does not parse
  KHiveKey root;
};

struct Handle {
  int hive;
  std::vector<std::string> path;
  uint32_t access;
};

std::mutex g_mutex;
Hive g_hives[2] = {
    {"HKEY_CURRENT_USER", "user.reg", false, {}, false, {}, false, {}},
    {"HKEY_LOCAL_MACHINE", "system.reg", true, {}, false, {}, false, {}},
};
std::unordered_map<KPLAT_HKEY, Handle> g_handles;
KPLAT_HKEY g_nextHandle = 0x1000;

// --- where the hives live ---------------------------------------------------------

std::string HomeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string HiveFolder(const Hive &hive) {
  if (const char *dir = std::getenv("KILN_REGISTRY_DIR"); dir && *dir) return dir;
  if (hive.machine) return "/etc/kiln";
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config) return std::string(config) + "/kiln";
  return HomeFolder() + "/.config/kiln";
}

uint32_t ErrnoCode() { return KPlatErrnoToWin(errno); }

uint32_t MakeFolders(const std::string &folder) {
  for (size_t slash = 1; slash <= folder.size(); ++slash) {
    if (slash != folder.size() && folder[slash] != '/') continue;
    std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoCode();
  }
  return 0;
}

FileIdentity Identify(const std::string &path) {
  FileIdentity id{};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

void ReportBadHive(const Hive &hive, const KHIVE_PARSE_ERROR &error) {
  std::string text = "Kiln registry: " + hive.path;
  if (error.line) text += " line " + std::to_string(error.line);
  text += ": " + error.reason + "; the hive is not read and not written until it is mended\n";
  KPlatOutputDebugString(text.c_str());
}

// Brings the hive up to date with its file. 0, or 1009 for a file that does
// not parse, or the code of a file that cannot be read.
uint32_t Load(Hive &hive) {
  std::string path = HiveFolder(hive) + "/" + hive.fileName;
  FileIdentity id = Identify(path);
  if (hive.loaded && path == hive.path && id == hive.identity) return hive.bad ? uint32_t{KPLAT_ERROR_BADDB} : 0u;
  hive.path = path;
  hive.loaded = false;
  hive.bad = false;
  hive.root = KHiveKey{};
  std::string text;
  int fd = id.exists ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0 && id.exists && errno != ENOENT) return ErrnoCode();
  if (fd < 0) id = FileIdentity{};  // missing, or removed since the stat
  if (fd >= 0) {
    // Identify the descriptor itself, so that what is read and what is
    // remembered are the same file even if it is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return ErrnoCode();
    }
    id.dev = st.st_dev, id.ino = st.st_ino, id.size = st.st_size, id.mtime = st.st_mtim, id.ctime = st.st_ctim;
    // One byte more than the limit is read, so an oversized file is seen as such.
    size_t limit = static_cast<size_t>(KPLAT_REG_MAX_HIVE_FILE) + 1;
    text.resize(st.st_size > 0 && static_cast<uint64_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) + 1 : limit);
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        uint32_t code = ErrnoCode();
        close(fd);
        return code;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
  }
  hive.identity = id;
  hive.loaded = true;
  KHIVE_PARSE_ERROR error{};
  if (!KHiveParse(text, hive.rootName, &hive.root, &error)) {
    hive.bad = true;
    hive.root = KHiveKey{};
    ReportBadHive(hive, error);
    return KPLAT_ERROR_BADDB;
  }
  return 0;
}

// A read-only hive file is honoured like the registry's access rights, even
// for the superuser, who would otherwise write anywhere.
bool HiveWritable(const Hive &hive) {
  struct stat st;
  if (stat(hive.path.c_str(), &st) != 0) return errno == ENOENT;
  return (st.st_mode & 0222) != 0 && access(hive.path.c_str(), W_OK) == 0;
}

uint32_t WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoCode();
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Replaces the hive's file by the hive in memory, atomically.
uint32_t Store(Hive &hive) {
  std::string text = KHiveWrite(hive.root, hive.rootName);
  // A file past the size a read accepts would lock every later call out of
  // the hive; such a change is refused and the file keeps what it had.
  if (text.size() > KPLAT_REG_MAX_HIVE_FILE) return KPLAT_ERROR_NOT_ENOUGH_QUOTA;
  std::string temporary = hive.path + ".tmp";
  mode_t mode = hive.machine ? 0644 : 0600;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoCode();
  uint32_t code = WriteAll(fd, text);
  if (code == 0 && fsync(fd) != 0) code = ErrnoCode();
  if (close(fd) != 0 && code == 0) code = ErrnoCode();
  if (code == 0 && rename(temporary.c_str(), hive.path.c_str()) != 0) code = ErrnoCode();
  if (code != 0) {
    unlink(temporary.c_str());
    return code;
  }
  std::string folder = hive.path.substr(0, hive.path.rfind('/'));
  if (int dir = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  hive.identity = Identify(hive.path);
  return 0;
}

// The advisory lock a change holds from its read to its rename.
class HiveLock {
 public:
  explicit HiveLock(const std::string &hivePath) {
    m_fd = open((hivePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
      m_code = ErrnoCode();
      return;
    }
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        m_code = ErrnoCode();
        return;
      }
    }
  }
  ~HiveLock() {
    if (m_fd >= 0) close(m_fd);
  }
  HiveLock(const HiveLock &) = delete;
  HiveLock &operator=(const HiveLock &) = delete;
  uint32_t Code() const { return m_code; }

 private:
  int m_fd = -1;
  uint32_t m_code = 0;
};

// --- keys and paths -----------------------------------------------------------------

bool IsRoot(KPLAT_HKEY key) { return key == KPLAT_HKEY_CURRENT_USER || key == KPLAT_HKEY_LOCAL_MACHINE; }

// Resolves a handle to its hive, path and access. 6 for an unknown handle.
uint32_t Lookup(KPLAT_HKEY key, Handle *out) {
  if (key == KPLAT_HKEY_CURRENT_USER || key == KPLAT_HKEY_LOCAL_MACHINE) {
    *out = Handle{key == KPLAT_HKEY_CURRENT_USER ? 0 : 1, {}, KPLAT_KEY_ALL_ACCESS};
    return 0;
  }
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return KPLAT_ERROR_INVALID_HANDLE;
  *out = it->second;
  return 0;
}

// Appends the parts of a sub-key path; a trailing backslash is allowed, an
// empty part elsewhere is 161 (bad path name), an invalid name 87.
uint32_t SplitPath(std::string_view subKey, std::vector<std::string> *path) {
  while (!subKey.empty()) {
    size_t slash = subKey.find('\\');
    std::string_view part = subKey.substr(0, slash);
    if (part.empty()) return 161;
    if (!KHiveKeyNameValid(part)) return KPLAT_ERROR_INVALID_PARAMETER;
    path->emplace_back(part);
    if (path->size() > KPLAT_REG_MAX_DEPTH) return KPLAT_ERROR_INVALID_PARAMETER;
    if (slash == std::string_view::npos) break;
    subKey.remove_prefix(slash + 1);
  }
  return 0;
}

KHiveKey *Walk(KHiveKey *root, const std::vector<std::string> &path) {
  KHiveKey *key = root;
  for (const std::string &part : path)
    if (!(key = key->FindSubKey(part))) return nullptr;
  return key;
}

// The key a handle names in its loaded hive: 1018 when it has gone, 5 when
// the handle lacks the access.
uint32_t KeyOf(const Handle &h, uint32_t access, KHiveKey **key) {
  if ((h.access & access) != access) return KPLAT_ERROR_ACCESS_DENIED;
  uint32_t code = Load(g_hives[h.hive]);
  if (code) return code;
  *key = Walk(&g_hives[h.hive].root, h.path);
  return *key ? 0u : uint32_t{KPLAT_ERROR_KEY_DELETED};
}

// Runs `change` on the hive read afresh under the lock, then stores it.
// `change` returns 0 to store, or a code (with nothing changed) to give up;
// a change that returns -1 leaves nothing to store but succeeds.
template <class Change>
uint32_t Modify(int hiveIndex, Change change) {
  Hive &hive = g_hives[hiveIndex];
  std::string folder = HiveFolder(hive);
  if (uint32_t code = MakeFolders(folder)) return code;
  HiveLock lock(folder + "/" + hive.fileName);
  if (lock.Code()) return lock.Code();
  if (uint32_t code = Load(hive)) return code;
  if (!HiveWritable(hive)) return KPLAT_ERROR_ACCESS_DENIED;
  uint32_t result = change(&hive.root);
  if (result == static_cast<uint32_t>(-1)) return 0;
  if (result) return result;
  uint32_t code = Store(hive);
  if (code) hive.loaded = false;  // memory is ahead of the file: read it again next time
  return code;
}

uint32_t NewHandle(int hive, std::vector<std::string> path, uint32_t access, KPLAT_HKEY *result) {
  KPLAT_HKEY handle = g_nextHandle;
  g_nextHandle += 4;
  g_handles[handle] = Handle{hive, std::move(path), access};
  *result = handle;
  return 0;
}

std::string_view View(const char *s) { return s ? std::string_view(s) : std::string_view(); }

// --- the narrow calls over names as stored --------------------------------------------

uint32_t OpenKey(KPLAT_HKEY key, std::string_view subKey, uint32_t access, KPLAT_HKEY *result) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  *result = 0;
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  if (uint32_t code = SplitPath(subKey, &h.path)) return code;
  uint32_t code = Load(g_hives[h.hive]);
  if (code) return code;
  if (!Walk(&g_hives[h.hive].root, h.path)) return KPLAT_ERROR_FILE_NOT_FOUND;
  return NewHandle(h.hive, std::move(h.path), access, result);
}

uint32_t CreateKey(KPLAT_HKEY key, std::string_view subKey, uint32_t access, KPLAT_HKEY *result,
                   uint32_t *disposition) {
  if (!result) return KPLAT_ERROR_INVALID_PARAMETER;
  *result = 0;
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  if (uint32_t code = SplitPath(subKey, &h.path)) return code;
  bool created = false;
  uint32_t code = Load(g_hives[h.hive]);
  if (code) return code;
  if (!Walk(&g_hives[h.hive].root, h.path)) {
    code = Modify(h.hive, [&](KHiveKey *root) -> uint32_t {
      KHiveKey *k = root;
      for (const std::string &part : h.path) {
        if (!k->FindSubKey(part)) created = true;
        k = k->AddSubKey(part);
      }
      return created ? 0 : static_cast<uint32_t>(-1);
    });
    if (code) return code;
  }
  if (disposition) *disposition = created ? KPLAT_REG_CREATED_NEW_KEY : KPLAT_REG_OPENED_EXISTING_KEY;
  return NewHandle(h.hive, std::move(h.path), access, result);
}

uint32_t QueryValue(KPLAT_HKEY key, std::string_view name, uint32_t *type, std::string *data) {
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  KHiveKey *k;
  if (uint32_t code = KeyOf(h, KPLAT_KEY_QUERY_VALUE, &k)) return code;
  KHiveValue *v = k->FindValue(name);
  if (!v) return KPLAT_ERROR_FILE_NOT_FOUND;
  *type = v->type;
  *data = v->data;
  return 0;
}

// Hands stored data to the caller's buffer the registry's way.
uint32_t CopyOut(const std::string &data, void *buffer, uint32_t *size) {
  if (!size) return buffer ? uint32_t{KPLAT_ERROR_INVALID_PARAMETER} : 0u;
  uint32_t room = *size;
  *size = static_cast<uint32_t>(data.size());
  if (!buffer) return 0;
  if (data.size() > room) return KPLAT_ERROR_MORE_DATA;
  std::memcpy(buffer, data.data(), data.size());
  return 0;
}

uint32_t SetValue(KPLAT_HKEY key, std::string_view name, uint32_t type, std::string data) {
  if (!KHiveValueNameValid(name) || data.size() > KPLAT_REG_MAX_DATA) return KPLAT_ERROR_INVALID_PARAMETER;
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  if ((h.access & KPLAT_KEY_SET_VALUE) == 0) return KPLAT_ERROR_ACCESS_DENIED;
  return Modify(h.hive, [&](KHiveKey *root) -> uint32_t {
    KHiveKey *k = Walk(root, h.path);
    if (!k) return KPLAT_ERROR_KEY_DELETED;
    if (KHiveValue *v = k->FindValue(name)) {
      v->type = type;
      v->data = std::move(data);
    } else {
      k->values.push_back(KHiveValue{std::string(name), type, std::move(data)});
    }
    return 0;
  });
}

uint32_t DeleteValue(KPLAT_HKEY key, std::string_view name) {
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  if ((h.access & KPLAT_KEY_SET_VALUE) == 0) return KPLAT_ERROR_ACCESS_DENIED;
  KHiveKey *k;
  if (uint32_t code = KeyOf(h, 0, &k)) return code;
  if (!k->FindValue(name)) return KPLAT_ERROR_FILE_NOT_FOUND;
  return Modify(h.hive, [&](KHiveKey *root) -> uint32_t {
    KHiveKey *at = Walk(root, h.path);
    if (!at) return KPLAT_ERROR_KEY_DELETED;
    for (auto it = at->values.begin(); it != at->values.end(); ++it) {
      if (KHiveNameEqual(it->name, name)) {
        at->values.erase(it);
        return 0;
      }
    }
    return KPLAT_ERROR_FILE_NOT_FOUND;
  });
}

uint32_t DeleteKey(KPLAT_HKEY key, std::string_view subKey) {
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  if (uint32_t code = SplitPath(subKey, &h.path)) return code;
  if (h.path.empty()) return KPLAT_ERROR_ACCESS_DENIED;  // a hive's root stays
  return Modify(h.hive, [&](KHiveKey *root) -> uint32_t {
    std::vector<std::string> parentPath(h.path.begin(), h.path.end() - 1);
    KHiveKey *parent = Walk(root, parentPath);
    KHiveKey *target = parent ? parent->FindSubKey(h.path.back()) : nullptr;
    if (!target) return KPLAT_ERROR_FILE_NOT_FOUND;
    if (!target->subKeys.empty()) return KPLAT_ERROR_ACCESS_DENIED;
    parent->subKeys.erase(parent->subKeys.find(h.path.back()));
    return 0;
  });
}

// The sub-key name at `index`, as stored.
uint32_t SubKeyName(KPLAT_HKEY key, uint32_t index, std::string *name) {
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  KHiveKey *k;
  if (uint32_t code = KeyOf(h, KPLAT_KEY_ENUMERATE_SUB_KEYS, &k)) return code;
  if (index >= k->subKeys.size()) return KPLAT_ERROR_NO_MORE_ITEMS;
  auto it = k->subKeys.begin();
  std::advance(it, index);
  *name = it->second->name;
  return 0;
}

// --- UTF-16 at the wide calls' edge ------------------------------------------------------

// UTF-16 units (NULs included, as multi-strings hold them) to UTF-8.
std::string FromUtf16(const uint16_t *units, size_t count) {
  std::string out;
  size_t at = 0;
  while (at < count) {
    size_t piece = count - at;
    std::vector<char> buffer(piece * 3 + 1);
    uint32_t written = 0, consumed = 0;
    KStrUtf16ToUtf8(buffer.data(), static_cast<uint32_t>(buffer.size()), units + at, static_cast<uint32_t>(piece),
                    &written, &consumed);
    out.append(buffer.data(), written);
    if (consumed == 0) break;
    at += consumed;
  }
  return out;
}

size_t Utf16Length(const uint16_t *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::string NameFromUtf16(const uint16_t *name) { return name ? FromUtf16(name, Utf16Length(name)) : std::string(); }

// UTF-8 bytes (NULs included) to UTF-16 units; a sequence cut short by the
// data's end or a NUL becomes U+FFFD.
std::vector<uint16_t> ToUtf16(std::string_view text) {
  std::vector<uint16_t> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t piece = text.size() - at;
    std::vector<uint16_t> buffer(piece + 1);
    uint32_t written = 0, consumed = 0;
    int32_t status = KStrUtf8ToUtf16(buffer.data(), static_cast<uint32_t>(buffer.size()), text.data() + at,
                                     static_cast<uint32_t>(piece), &written, &consumed);
    out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    at += consumed;
    if (status < KSTR_CONV_NO_TERMINATOR || consumed == 0) {
      out.push_back(0xFFFD);
      ++at;
    }
  }
  return out;
}

bool IsStringType(uint32_t type) {
  return type == KPLAT_REG_SZ || type == KPLAT_REG_EXPAND_SZ || type == KPLAT_REG_MULTI_SZ;
}

}  // namespace

// --- the interface ----------------------------------------------------------------

uint32_t KPlatRegOpenKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t, uint32_t access, KPLAT_HKEY *result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return OpenKey(key, View(subKey), access, result);
}

uint32_t KPlatRegCreateKeyEx(KPLAT_HKEY key, const char *subKey, uint32_t, uint32_t access, KPLAT_HKEY *result,
                             uint32_t *disposition) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return CreateKey(key, View(subKey), access, result, disposition);
}

uint32_t KPlatRegCloseKey(KPLAT_HKEY key) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (IsRoot(key)) return 0;
  return g_handles.erase(key) ? 0u : uint32_t{KPLAT_ERROR_INVALID_HANDLE};
}

uint32_t KPlatRegQueryValueEx(KPLAT_HKEY key, const char *name, uint32_t *type, void *data, uint32_t *size) {
  std::lock_guard<std::mutex> guard(g_mutex);
  uint32_t storedType;
  std::string stored;
  if (uint32_t code = QueryValue(key, View(name), &storedType, &stored)) return code;
  if (type) *type = storedType;
  return CopyOut(stored, data, size);
}

uint32_t KPlatRegSetValueEx(KPLAT_HKEY key, const char *name, uint32_t type, const void *data, uint32_t size) {
  if (!data && size) return KPLAT_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_mutex);
  return SetValue(key, View(name), type, std::string(static_cast<const char *>(data ? data : ""), size));
}

uint32_t KPlatRegDeleteValue(KPLAT_HKEY key, const char *name) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return DeleteValue(key, View(name));
}

uint32_t KPlatRegDeleteKey(KPLAT_HKEY key, const char *subKey) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return DeleteKey(key, View(subKey));
}

uint32_t KPlatRegEnumKeyEx(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_mutex);
  std::string found;
  if (uint32_t code = SubKeyName(key, index, &found)) return code;
  if (found.size() + 1 > *nameSize) return KPLAT_ERROR_MORE_DATA;
  std::memcpy(name, found.c_str(), found.size() + 1);
  *nameSize = static_cast<uint32_t>(found.size());
  return 0;
}

uint32_t KPlatRegEnumValue(KPLAT_HKEY key, uint32_t index, char *name, uint32_t *nameSize, uint32_t *type,
                           void *data, uint32_t *dataSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_mutex);
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  KHiveKey *k;
  if (uint32_t code = KeyOf(h, KPLAT_KEY_QUERY_VALUE, &k)) return code;
  if (index >= k->values.size()) return KPLAT_ERROR_NO_MORE_ITEMS;
  const KHiveValue &v = k->values[index];
  if (v.name.size() + 1 > *nameSize) return KPLAT_ERROR_MORE_DATA;
  std::memcpy(name, v.name.c_str(), v.name.size() + 1);
  *nameSize = static_cast<uint32_t>(v.name.size());
  if (type) *type = v.type;
  return CopyOut(v.data, data, dataSize);
}

uint32_t KPlatRegQueryInfoKey(KPLAT_HKEY key, uint32_t *subKeys, uint32_t *values) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Handle h;
  if (uint32_t code = Lookup(key, &h)) return code;
  KHiveKey *k;
  if (uint32_t code = KeyOf(h, KPLAT_KEY_QUERY_VALUE, &k)) return code;
  if (subKeys) *subKeys = static_cast<uint32_t>(k->subKeys.size());
  if (values) *values = static_cast<uint32_t>(k->values.size());
  return 0;
}

uint32_t KPlatRegFlushKey(KPLAT_HKEY key) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Handle h;
  return Lookup(key, &h);
}

uint32_t KPlatRegOpenKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t, uint32_t access,
                            KPLAT_HKEY *result) {
  std::string name = NameFromUtf16(subKey);
  std::lock_guard<std::mutex> guard(g_mutex);
  return OpenKey(key, name, access, result);
}

uint32_t KPlatRegCreateKeyExW(KPLAT_HKEY key, const uint16_t *subKey, uint32_t, uint32_t access,
                              KPLAT_HKEY *result, uint32_t *disposition) {
  std::string name = NameFromUtf16(subKey);
  std::lock_guard<std::mutex> guard(g_mutex);
  return CreateKey(key, name, access, result, disposition);
}

uint32_t KPlatRegQueryValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t *type, void *data, uint32_t *size) {
  std::string valueName = NameFromUtf16(name);
  std::lock_guard<std::mutex> guard(g_mutex);
  uint32_t storedType;
  std::string stored;
  if (uint32_t code = QueryValue(key, valueName, &storedType, &stored)) return code;
  if (type) *type = storedType;
  if (IsStringType(storedType)) {
    std::vector<uint16_t> wide = ToUtf16(stored);
    stored.assign(reinterpret_cast<const char *>(wide.data()), wide.size() * 2);
  }
  return CopyOut(stored, data, size);
}

uint32_t KPlatRegSetValueExW(KPLAT_HKEY key, const uint16_t *name, uint32_t type, const void *data,
                             uint32_t size) {
  if (!data && size) return KPLAT_ERROR_INVALID_PARAMETER;
  std::string valueName = NameFromUtf16(name);
  std::string stored(static_cast<const char *>(data ? data : ""), size);
  if (IsStringType(type)) {
    std::vector<uint16_t> units(size / 2);
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
    stored = FromUtf16(units.data(), units.size());
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  return SetValue(key, valueName, type, std::move(stored));
}

uint32_t KPlatRegDeleteValueW(KPLAT_HKEY key, const uint16_t *name) {
  std::string valueName = NameFromUtf16(name);
  std::lock_guard<std::mutex> guard(g_mutex);
  return DeleteValue(key, valueName);
}

uint32_t KPlatRegDeleteKeyW(KPLAT_HKEY key, const uint16_t *subKey) {
  std::string name = NameFromUtf16(subKey);
  std::lock_guard<std::mutex> guard(g_mutex);
  return DeleteKey(key, name);
}

uint32_t KPlatRegEnumKeyExW(KPLAT_HKEY key, uint32_t index, uint16_t *name, uint32_t *nameSize) {
  if (!name || !nameSize) return KPLAT_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_mutex);
  std::string found;
  if (uint32_t code = SubKeyName(key, index, &found)) return code;
  std::vector<uint16_t> wide = ToUtf16(found);
  if (wide.size() + 1 > *nameSize) return KPLAT_ERROR_MORE_DATA;
  std::memcpy(name, wide.data(), wide.size() * 2);
  name[wide.size()] = 0;
  *nameSize = static_cast<uint32_t>(wide.size());
  return 0;
}

void KPlatRegDropCache() {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (Hive &hive : g_hives) {
    hive.loaded = false;
    hive.root = KHiveKey{};
  }
}
