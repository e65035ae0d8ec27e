// key_files_posix.cpp - the key tool's file operations on Linux: descriptors
// opened with O_EXCL and O_NOFOLLOW, a hard link to place a new file, a
// rename to replace one, and the file's own mode and owner kept.
#include "key_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace keyfiles {

std::string g_reason;

namespace {

namespace fs = std::filesystem;

bool Fail(const std::string &what) {
  g_reason = what + ": " + strerror(errno);
  return false;
}

// Reads a whole regular file; `info` receives what fstat says of it.
bool ReadStat(const std::string &path, Bytes &out, struct stat *info) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(path);
  if (fstat(fd, info) != 0) {
    Fail(path);
    close(fd);
    return false;
  }
  if (!S_ISREG(info->st_mode)) {
    close(fd);
    g_reason = path + ": not a regular file";
    return false;
  }
  out.clear();
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(path);
      close(fd);
      return false;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const uint8_t *data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t put = pwrite(fd, data, size, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
    at += put;
  }
  return true;
}

std::string FolderOf(const std::string &path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

// A new file next to `path` under a name nobody else has, created with
// O_EXCL and O_NOFOLLOW so that no file or link planted there is opened.
// Returns the descriptor (or -1) and its name.
int CreateTemporary(const std::string &path, mode_t mode, std::string *name) {
  std::random_device random;
  const std::string base = FolderOf(path) + "/." + fs::path(path).filename().string() + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%08x", random());
    *name = base + suffix + ".tmp";
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      Fail(*name);
      return -1;
    }
  }
  Fail(base + "*.tmp");
  return -1;
}

// Writes `data` into a new temporary file beside `path`, flushed to disk.
// Returns the temporary's name, or "" after removing it.
std::string WriteTemporary(const std::string &path, const Bytes &data, mode_t mode) {
  std::string name;
  int fd = CreateTemporary(path, mode, &name);
  if (fd < 0) return "";
  bool ok = WriteAll(fd, data.data(), data.size(), 0) && fsync(fd) == 0;
  if (!ok) Fail(name);
  if (close(fd) != 0 && ok) ok = Fail(name);
  if (!ok) {
    unlink(name.c_str());
    return "";
  }
  return name;
}

// Puts a new file at `path`, which must not exist: the temporary is linked
// there (which fails if something appeared meanwhile) and removed.
bool PlaceNewFile(const std::string &path, const Bytes &data, mode_t mode) {
  std::string temporary = WriteTemporary(path, data, mode);
  if (temporary.empty()) return false;
  bool ok = link(temporary.c_str(), path.c_str()) == 0 || Fail(path);
  unlink(temporary.c_str());
  return ok;
}

}  // namespace

// Whether two existing paths name the same file.
bool SameFile(const std::string &a, const std::string &b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool ReadFile(const std::string &path, Bytes &out, FileInfo *info) {
  struct stat st;
  if (!ReadStat(path, out, &st)) return false;
  if (info)
    *info = FileInfo{static_cast<uint64_t>(st.st_nlink), static_cast<uint32_t>(st.st_mode), st.st_uid, st.st_gid};
  return true;
}

bool WriteNewFile(const std::string &path, const Bytes &data, bool ownerOnly) {
  return PlaceNewFile(path, data, ownerOnly ? 0600 : 0644);
}

// Replaces the contents of the existing regular file `path` (no link: the
// caller has resolved it), keeping its mode and, where allowed, its owner.
// A file with one name is replaced whole by a rename; one with several is
// rewritten in place from the first byte that changes, so every name keeps
// seeing the same file.
bool ReplaceContents(const std::string &path, const Bytes &old, const Bytes &data, const FileInfo &info) {
  if (info.links > 1) {
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(path);
    size_t same = 0;
    while (same < old.size() && same < data.size() && old[same] == data[same]) ++same;
    bool ok = WriteAll(fd, data.data() + same, data.size() - same, static_cast<off_t>(same)) &&
              ftruncate(fd, static_cast<off_t>(data.size())) == 0 && fsync(fd) == 0;
    if (!ok) Fail(path);
    close(fd);
    return ok;
  }
  std::string temporary = WriteTemporary(path, data, 0600);
  if (temporary.empty()) return false;
  // The owner first: changing it may clear set-id bits that chmod then restores.
  if (chown(temporary.c_str(), info.owner, info.group) != 0) { /* not ours to give away: keep ours */ }
  bool ok = (chmod(temporary.c_str(), info.mode & 07777) == 0 || Fail(temporary)) &&
            (rename(temporary.c_str(), path.c_str()) == 0 || Fail(path));
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void Remove(const std::string &path) { unlink(path.c_str()); }

}  // namespace keyfiles
