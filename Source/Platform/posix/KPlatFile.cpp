// KPlatFile.cpp - Linux backend of the file interface: descriptors stand for
// handles, pread/pwrite and lseek for the transfers, fstat/ftruncate/fsync
// for the rest. FILE_FLAG_NO_BUFFERING becomes O_DIRECT, with a plain open
// where the file system refuses it (tmpfs, some network file systems).
#include "KPlatFile.h"

#include "KPlatBase.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <memory>
#include <unistd.h>

namespace {

// Descriptors are small non-negative numbers, so one that does not fit is
// never a handle we gave out.
int FileDescriptor(KPLAT_FILE file) {
  // 0x7FFFFFFF is the largest int, so the cast below cannot turn a large value into a negative
  // one. Callers test for a negative result and report an invalid handle.
  if (file == KPLAT_INVALID_FILE || file > 0x7FFFFFFF) return -1;
  return static_cast<int>(file);
}

// The fixed result 0 lets a caller set the error and leave in one statement. Functions whose
// failure value is not 0 use the comma form, as in FailWith(code), KPLAT_INVALID_FIND.
int FailWith(uint32_t code) {
  KPlatSetLastError(code);
  return 0;
}

// Call this straight after the failing system call, before anything else can overwrite errno.
int FailFromErrno() {
  KPlatSetLastErrorFromErrno();
  return 0;
}

// FILETIME of a timespec: 100 ns steps since 1601, 11644473600 s before 1970.
constexpr uint64_t kEpochDifference = 11644473600ull;

// The Unix epoch itself gives 116444736000000000. A time before 1970 also works: tv_sec -1 wraps
// as unsigned, and the addition brings it back to 11644473599 seconds.
uint64_t ToFileTime(const struct timespec &t) {
  return (static_cast<uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ull +
         static_cast<uint64_t>(t.tv_nsec) / 100;
}

// Reverse of ToFileTime: 116444736015000000 splits into 11644473601 s and 5000000 steps, which
// gives 1 s and 500000000 ns. Seconds before 1970 become 0 instead of wrapping in the unsigned
// subtraction.
struct timespec FromFileTime(uint64_t value) {
  struct timespec t {};
  uint64_t seconds = value / 10000000ull;
  t.tv_sec = static_cast<time_t>(seconds >= kEpochDifference ? seconds - kEpochDifference : 0);
  t.tv_nsec = static_cast<long>((value % 10000000ull) * 100);
  return t;
}

// Translates the Windows-style request into open() flags. It returns 0, leaving *openFlags alone,
// for an unknown disposition or a truncation without write access. Access with neither read nor
// write bits opens read-only.
int OpenFlags(uint32_t access, uint32_t disposition, uint32_t flags, int *openFlags) {
  int result = O_CLOEXEC;
  bool read = (access & KPLAT_GENERIC_READ) != 0;
  bool write = (access & (KPLAT_GENERIC_WRITE | KPLAT_FILE_APPEND_DATA)) != 0;
  result |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Append access without general write access puts each write at the end of the file. With both,
  // writes go to the current position, so O_APPEND must stay off.
  if ((access & KPLAT_FILE_APPEND_DATA) && !(access & KPLAT_GENERIC_WRITE)) result |= O_APPEND;
  switch (disposition) {
  case KPLAT_CREATE_NEW: result |= O_CREAT | O_EXCL; break;
  case KPLAT_CREATE_ALWAYS: result |= O_CREAT | O_TRUNC; break;
  case KPLAT_OPEN_EXISTING: break;
  case KPLAT_OPEN_ALWAYS: result |= O_CREAT; break;
  case KPLAT_TRUNCATE_EXISTING:
    // POSIX leaves O_TRUNC on a read-only descriptor unspecified, so the request is refused before
    // open sees it.
    if (!write) return 0;
    result |= O_TRUNC;
    break;
  default: return 0;
  }
  if (flags & KPLAT_FILE_FLAG_WRITE_THROUGH) result |= O_DSYNC;
  *openFlags = result;
  return 1;
}

KPLAT_FILE OpenPath(const char *path, uint32_t access, uint32_t disposition, uint32_t flags) {
  int openFlags = 0;
  if (!path || !OpenFlags(access, disposition, flags, &openFlags)) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return KPLAT_INVALID_FILE;
  }
  // Whether the file was there decides the dispositions' last error.
  struct stat before {};
  // This must come before open, which may create the file and so hide that it was new.
  bool existed = stat(path, &before) == 0;
  // Linux would let a folder be opened read-only, so folders are turned away here.
  if (existed && S_ISDIR(before.st_mode)) {
    KPlatSetLastError(KPLAT_ERROR_ACCESS_DENIED);
    return KPLAT_INVALID_FILE;
  }
  // The mode counts only when open creates the file, and the process's mask still trims it: 0666
  // under a mask of 022 becomes 0644.
  mode_t mode = (flags & KPLAT_FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int fd = -1;
  if (flags & KPLAT_FILE_FLAG_NO_BUFFERING) {
    fd = open(path, openFlags | O_DIRECT, mode);
    // EINVAL is how open reports a file system without O_DIRECT, and it alone leads to the plain
    // open below. Any other error is final.
    if (fd < 0 && errno != EINVAL) return FailFromErrno(), KPLAT_INVALID_FILE;
    // A refusing file system may have created the file before it refused.
    struct stat now {};
    // With O_EXCL still set, the second open would fail with EEXIST on a file the refused attempt
    // left behind.
    if (fd < 0 && !existed && stat(path, &now) == 0) openFlags &= ~O_EXCL;
  }
  // fd is still -1 here both for an ordinary open and after a refused direct one, so this single
  // call serves both cases.
  if (fd < 0) fd = open(path, openFlags, mode);
  if (fd < 0) {
    uint32_t code = errno == EEXIST ? KPLAT_ERROR_FILE_EXISTS : KPlatErrnoToWin(errno);
    // A missing folder on the way is "path not found", as on Windows.
    if (errno == ENOENT && disposition != KPLAT_OPEN_EXISTING && disposition != KPLAT_TRUNCATE_EXISTING)
      code = KPLAT_ERROR_PATH_NOT_FOUND;
    KPlatSetLastError(code);
    return KPLAT_INVALID_FILE;
  }
  // Unlinking right after the open removes the name at once, while the data lives until the last
  // descriptor closes. The path therefore cannot be used to open the file a second time.
  if (flags & KPLAT_FILE_FLAG_DELETE_ON_CLOSE) unlink(path);
  // Both hints only steer the kernel's read-ahead, so their results are ignored and a refusal does
  // not fail the open.
  if (flags & KPLAT_FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (flags & KPLAT_FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  // A successful open sets the last error too. CREATE_ALWAYS and OPEN_ALWAYS report ALREADY_EXISTS
  // for a file that was there before, which lets the caller tell an old file from a new one.
  bool reportsExisting = disposition == KPLAT_CREATE_ALWAYS || disposition == KPLAT_OPEN_ALWAYS;
  KPlatSetLastError(reportsExisting && existed ? KPLAT_ERROR_ALREADY_EXISTS : KPLAT_ERROR_SUCCESS);
  return static_cast<KPLAT_FILE>(fd);
}

// UTF-16 to UTF-8 for the wide open; false for an unpaired surrogate.
bool Utf16ToUtf8(const uint16_t *source, std::string *out) {
  for (size_t i = 0; source[i]; ++i) {
    uint32_t c = source[i];
    if (c >= 0xD800 && c < 0xDC00) {
      // Looking one unit ahead stays inside the string: if the high surrogate is last, this reads
      // the terminating 0, which fails the range test.
      uint32_t low = source[i + 1];
      if (low < 0xDC00 || low >= 0xE000) return false;
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace

// The unnamed third argument is ignored, so whatever a caller passes there has no effect.
KPLAT_FILE KPlatCreateFile(const char *path, uint32_t access, uint32_t, uint32_t disposition,
                           uint32_t flagsAndAttributes) {
  return OpenPath(path, access, disposition, flagsAndAttributes);
}

// The path is converted and then takes the same route as the narrow call. A null path is handed on
// as null so that OpenPath reports it with the same error as there.
KPLAT_FILE KPlatCreateFileW(const uint16_t *path, uint32_t access, uint32_t, uint32_t disposition,
                            uint32_t flagsAndAttributes) {
  std::string narrow;
  if (!path) return OpenPath(nullptr, access, disposition, flagsAndAttributes);
  if (!Utf16ToUtf8(path, &narrow)) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_NAME);
    return KPLAT_INVALID_FILE;
  }
  return OpenPath(narrow.c_str(), access, disposition, flagsAndAttributes);
}

// Asks the descriptor, not the request, because OpenPath may have fallen back to a buffered open
// without telling the caller. A plain buffered file gives 0 without setting the last error.
int KPlatIsFileUnbuffered(KPLAT_FILE file) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

// An interrupted close counts as done and must not be repeated: the number may already belong to a
// file that another thread has just opened.
int KPlatCloseFile(KPLAT_FILE file) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  // Linux releases the descriptor even when close reports an error.
  if (close(fd) != 0 && errno != EINTR) return FailFromErrno();
  return 1;
}

// One transfer loop for the four calls: it goes on after a short transfer
// or an interruption until the count is moved, the end of the file is
// reached (reads) or an error stops it.
static int Transfer(KPLAT_FILE file, void *buffer, uint32_t count, const uint64_t *offset,
                    bool write, uint32_t *moved) {
  // Cleared first, so that the early failures below also leave a defined count.
  if (moved) *moved = 0;
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  // A null buffer is accepted for a count of 0, where the loop never runs.
  if (!buffer && count) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  uint32_t done = 0;
  while (done < count) {
    auto *at = static_cast<char *>(buffer) + done;
    size_t left = count - done;
    ssize_t n;
    if (offset) {
      // The positional calls leave the descriptor's own position alone, so each round has to work
      // out where to go on: offset 4096 with 1000 bytes done resumes at 5096.
      off_t position = static_cast<off_t>(*offset + done);
      n = write ? pwrite(fd, at, left, position) : pread(fd, at, left, position);
    } else {
      n = write ? ::write(fd, at, left) : read(fd, at, left);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failure can follow a partial transfer, so the bytes already moved are reported along
      // with it.
      if (moved) *moved = done;
      // An open descriptor that refuses the direction was opened without
      // that access, which Windows reports as access denied.
      if (errno == EBADF && fcntl(fd, F_GETFD) >= 0) return FailWith(KPLAT_ERROR_ACCESS_DENIED);
      return FailFromErrno();
    }
    // Zero bytes means the end of the file for a read, which succeeds with a smaller count. For a
    // write it means no progress, and trying again could loop forever, so it ends as a full disk.
    if (n == 0) {
      if (write) {
        if (moved) *moved = done;
        return FailWith(KPLAT_ERROR_DISK_FULL);
      }
      break;
    }
    done += static_cast<uint32_t>(n);
    // A direct read that comes back short has met the end of the file.
    if (!write && static_cast<size_t>(n) < left && KPlatIsFileUnbuffered(file)) break;
  }
  if (moved) *moved = done;
  return 1;
}

int KPlatReadFile(KPLAT_FILE file, void *buffer, uint32_t count, uint32_t *bytesRead) {
  return Transfer(file, buffer, count, nullptr, false, bytesRead);
}

// The const_cast only fits the pointer type Transfer shares between both directions; with write
// set, the buffer is only read from.
int KPlatWriteFile(KPLAT_FILE file, const void *buffer, uint32_t count, uint32_t *bytesWritten) {
  return Transfer(file, const_cast<void *>(buffer), count, nullptr, true, bytesWritten);
}

// An offset above INT64_MAX would turn negative as a signed 64-bit file offset, so it is refused
// before Transfer converts it.
int KPlatReadFileAt(KPLAT_FILE file, void *buffer, uint32_t count, uint64_t offset, uint32_t *bytesRead) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  return Transfer(file, buffer, count, &offset, false, bytesRead);
}

int KPlatWriteFileAt(KPLAT_FILE file, const void *buffer, uint32_t count, uint64_t offset,
                     uint32_t *bytesWritten) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  return Transfer(file, const_cast<void *>(buffer), count, &offset, true, bytesWritten);
}

int KPlatSetFilePointer(KPLAT_FILE file, int64_t distance, uint32_t origin, uint64_t *newPosition) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  // An unknown origin maps to -1, which the next check refuses.
  int whence = origin == KPLAT_FILE_BEGIN ? SEEK_SET : origin == KPLAT_FILE_CURRENT ? SEEK_CUR
             : origin == KPLAT_FILE_END ? SEEK_END : -1;
  if (whence < 0) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  if (whence == SEEK_SET && distance < 0) return FailWith(KPLAT_ERROR_NEGATIVE_SEEK);
  off_t result = lseek(fd, static_cast<off_t>(distance), whence);
  // The origin is known to be valid here, so EINVAL is taken to mean a target before the start,
  // such as -10 from the end of a 4-byte file.
  if (result < 0) return errno == EINVAL ? FailWith(KPLAT_ERROR_NEGATIVE_SEEK) : FailFromErrno();
  if (newPosition) *newPosition = static_cast<uint64_t>(result);
  return 1;
}

int KPlatGetFileSize(KPLAT_FILE file, uint64_t *size) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  if (!size) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  struct stat info {};
  if (fstat(fd, &info) != 0) return FailFromErrno();
  *size = static_cast<uint64_t>(info.st_size);
  return 1;
}

// Cuts or extends the file at the descriptor's current position, so move it with
// KPlatSetFilePointer first; the ...At transfers do not move it. When the file grows, the new part
// reads as zeros.
int KPlatSetEndOfFile(KPLAT_FILE file) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return FailFromErrno();
  while (ftruncate(fd, position) != 0) {
    if (errno != EINTR) return FailFromErrno();
  }
  return 1;
}

int KPlatFlushFileBuffers(KPLAT_FILE file) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  if (fsync(fd) != 0) return FailFromErrno();
  return 1;
}

// Each output may be null if the caller does not want it. The creation slot is filled from
// st_ctim, the time of the inode's last change.
int KPlatGetFileTime(KPLAT_FILE file, uint64_t *creation, uint64_t *lastAccess, uint64_t *lastWrite) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  struct stat info {};
  if (fstat(fd, &info) != 0) return FailFromErrno();
  if (creation) *creation = ToFileTime(info.st_ctim);
  if (lastAccess) *lastAccess = ToFileTime(info.st_atim);
  if (lastWrite) *lastWrite = ToFileTime(info.st_mtim);
  return 1;
}

int KPlatSetFileTime(KPLAT_FILE file, const uint64_t *, const uint64_t *lastAccess, const uint64_t *lastWrite) {
  int fd = FileDescriptor(file);
  if (fd < 0) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  struct timespec times[2];
  // UTIME_OMIT makes futimens leave that time as it is, so a null or zero argument changes
  // nothing. Slot 0 is the access time and slot 1 the write time; the unnamed creation argument is
  // ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = times[1].tv_sec = 0;
  if (lastAccess && *lastAccess) times[0] = FromFileTime(*lastAccess);
  if (lastWrite && *lastWrite) times[1] = FromFileTime(*lastWrite);
  if (futimens(fd, times) != 0) return FailFromErrno();
  return 1;
}

static uint32_t AttributesOf(const char *path, const struct stat &info) {
  uint32_t attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= KPLAT_FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means that no write bit is set for anyone: 0444 qualifies and 0644 does not. It does
  // not tell whether this process may write.
  if (!(info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attributes |= KPLAT_FILE_ATTRIBUTE_READONLY;
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  // A leading dot marks a hidden name, except for the folder entries "." and "..".
  if (base[0] == '.' && base[1] && strcmp(base, "..") != 0) attributes |= KPLAT_FILE_ATTRIBUTE_HIDDEN;
  if (!(attributes & KPLAT_FILE_ATTRIBUTE_DIRECTORY) && S_ISREG(info.st_mode))
    attributes |= KPLAT_FILE_ATTRIBUTE_ARCHIVE;
  // NORMAL stands alone and only appears when no other bit is set, for example for a writable
  // device with an ordinary name.
  return attributes ? attributes : KPLAT_FILE_ATTRIBUTE_NORMAL;
}

static int StatPath(const char *path, struct stat *info) {
  if (!path || !*path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  if (stat(path, info) != 0) {
    // ENOENT for a missing folder on the way reads as "path not found".
    uint32_t code = KPlatErrnoToWin(errno);
    // For "a/b/c" the folder "a/b" is tried: if that fails too, the error becomes PATH_NOT_FOUND,
    // otherwise the mapped code stays. A bare name or one directly under the root has no folder
    // worth testing.
    if (errno == ENOENT) {
      std::string parent(path);
      size_t slash = parent.find_last_of('/');
      struct stat up {};
      if (slash != std::string::npos && slash > 0 && stat(parent.substr(0, slash).c_str(), &up) != 0)
        code = KPLAT_ERROR_PATH_NOT_FOUND;
    }
    return FailWith(code);
  }
  return 1;
}

int KPlatGetFileAttributesEx(const char *path, KPLAT_FILE_ATTRIBUTE_DATA *data) {
  struct stat info {};
  if (!data) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  if (!StatPath(path, &info)) return 0;
  data->attributes = AttributesOf(path, info);
  data->creationTime = ToFileTime(info.st_ctim);
  data->lastAccessTime = ToFileTime(info.st_atim);
  data->lastWriteTime = ToFileTime(info.st_mtim);
  // A folder's st_size describes its own bookkeeping, so 0 is reported instead.
  data->size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
  return 1;
}

// StatPath has already set the last error, so only its 0 needs replacing: the failure value of
// this call is KPLAT_INVALID_FILE_ATTRIBUTES.
uint32_t KPlatGetFileAttributes(const char *path) {
  struct stat info {};
  if (!StatPath(path, &info)) return KPLAT_INVALID_FILE_ATTRIBUTES;
  return AttributesOf(path, info);
}

// Only the READONLY bit has an effect; other attributes are accepted and ignored. A file that
// already has some write bit keeps its mode when READONLY is absent.
int KPlatSetFileAttributes(const char *path, uint32_t attributes) {
  struct stat info {};
  if (!StatPath(path, &info)) return 0;
  mode_t mode = info.st_mode & 07777;
  if (attributes & KPLAT_FILE_ATTRIBUTE_READONLY) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else if (!(mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
    // Give back the write bits the process's mask allows.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022, 0444 becomes 0644: only the owner's write bit comes back.
    mode |= static_cast<mode_t>((S_IWUSR | S_IWGRP | S_IWOTH) & ~mask);
  }
  if (chmod(path, mode) != 0) return FailFromErrno();
  return 1;
}

// Creates the last folder only. ENOENT can then only come from the way there, hence "path not
// found". Unlike KPlatCreateDirectoryTree, an existing folder is a failure here.
int KPlatCreateDirectory(const char *path) {
  if (!path || !*path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  if (mkdir(path, 0777) != 0) {
    return FailWith(errno == ENOENT ? KPLAT_ERROR_PATH_NOT_FOUND : KPlatErrnoToWin(errno));
  }
  return 1;
}

int KPlatCreateDirectoryTree(const char *path) {
  if (!path || !*path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  std::string folder(path);
  for (char &c : folder) {
    if (c == '\\') c = '/';
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Starting at 1 skips a leading slash, and running up to size() itself handles the last part,
  // which has no slash after it. "/a/b" tries "/a" at 2 and "/a/b" at 4.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string step = folder.substr(0, at);
    if (mkdir(step.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return FailFromErrno();
  }
  // EEXIST above also covers a plain file of that name, so the finished path is checked to be a
  // folder.
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return FailFromErrno();
  if (!S_ISDIR(info.st_mode)) return FailWith(KPLAT_ERROR_ALREADY_EXISTS);
  return 1;
}

int KPlatRemoveDirectory(const char *path) {
  if (!path || !*path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  if (rmdir(path) != 0) return FailFromErrno();
  return 1;
}

int KPlatDeleteFile(const char *path) {
  struct stat info {};
  if (!StatPath(path, &info)) return 0;
  // Folders are refused here with one fixed error; they go through KPlatRemoveDirectory.
  if (S_ISDIR(info.st_mode)) return FailWith(KPLAT_ERROR_ACCESS_DENIED);
  if (unlink(path) != 0) return FailFromErrno();
  return 1;
}

int KPlatMoveFile(const char *from, const char *to, int replaceExisting) {
  if (!from || !to || !*from || !*to) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  struct stat info {};
  if (!StatPath(from, &info)) return 0;
  // renameat2's RENAME_NOREPLACE is not on every file system, so the target
  // is looked for first; a creator racing in between loses its file.
  if (!replaceExisting) {
    // lstat does not follow links, so a link whose target is missing still counts as an existing
    // name.
    if (lstat(to, &info) == 0) return FailWith(KPLAT_ERROR_ALREADY_EXISTS);
  }
  // rename replaces an existing target file in one step, but works only within one file system; a
  // move across two fails.
  if (rename(from, to) != 0) return FailFromErrno();
  return 1;
}

uint32_t KPlatGetSectorSize(const char *path) {
  if (!path || !*path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER);
  struct statvfs info {};
  std::string at(path);
  // A file that does not exist yet lies on its folder's volume.
  if (statvfs(at.c_str(), &info) != 0) {
    size_t slash = at.find_last_of('/');
    // The folder is what stands before the last slash: "x.bin" gives ".", "/x.bin" gives "/" and
    // "/data/x.bin" gives "/data".
    at = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : at.substr(0, slash);
    if (statvfs(at.c_str(), &info) != 0) return FailFromErrno();
  }
  // The fragment size is the smallest unit the file system allocates; direct
  // transfers aligned to it are aligned to the device's logical sector too.
  unsigned long size = info.f_frsize ? info.f_frsize : info.f_bsize;
  // 0 doubles as this call's failure value, and the upper bound keeps the result within 32 bits.
  if (size == 0 || size > 0x80000000ul) return FailWith(KPLAT_ERROR_NOT_SUPPORTED);
  return static_cast<uint32_t>(size);
}

// --- folder enumeration ---------------------------------------------------------
// A search is an open DIR stream with the mask it filters by. Attributes come
// from fstatat on the stream's descriptor; an entry that vanished between
// readdir and the stat is still reported, with NORMAL attributes.

namespace {

// A KPLAT_FIND is the address of one of these. StartSearch creates it, and either FirstOrFail,
// when nothing is found, or KPlatFindClose closes the stream and frees it.
struct FindState {
  DIR *folder;
  std::string mask;
};

// UTF-8 name to UTF-16 for the wide record; a byte that does not start a
// valid sequence becomes U+FFFD. Stops with a NUL at `capacity` units.
void Utf8ToUtf16(const char *source, uint16_t *out, size_t capacity) {
  size_t n = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(source);
  while (*s && n + 1 < capacity) {
    uint32_t c = *s, need = 0;
    if (c >= 0xF0 && c < 0xF8) need = 3, c &= 0x07;
    else if (c >= 0xE0) need = 2, c &= 0x0F;
    else if (c >= 0xC0) need = 1, c &= 0x1F;
    else if (c >= 0x80) need = 0xFF;
    size_t used = 1;
    if (need == 0xFF) {
      c = 0xFFFD;
    } else {
      for (uint32_t k = 1; k <= need; ++k) {
        // A broken sequence yields one U+FFFD and reading resumes at the offending byte: E2 82 41
        // gives U+FFFD and then "A". The terminating NUL fails this test as well, so the scan
        // cannot run past it.
        if ((s[k] & 0xC0) != 0x80) { c = 0xFFFD; need = k - 1; break; }
        c = (c << 6) | (s[k] & 0x3F);
      }
      used = need + 1;
    }
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // A pair needs two units plus the NUL. If they do not fit, the text ends here rather than
      // with half a pair.
      if (n + 2 >= capacity) break;
      out[n++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<uint16_t>(c > 0xFFFF ? 0xFFFD : c);
    }
    s += used;
  }
  out[n] = 0;
}

// Reads entries until one matches the mask; fills the common fields and
// hands the name back. Fails with 18 at the end of the folder.
const char *NextMatch(FindState *state, KPLAT_FIND_DATAW *info) {
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent *entry = readdir(state->folder);
    if (!entry) {
      if (errno) FailFromErrno(); else FailWith(KPLAT_ERROR_NO_MORE_FILES);
      return nullptr;
    }
    // A plain "*" skips fnmatch and therefore lists dot names too, "." and ".." included. Under
    // other masks a leading dot must be spelled out: "*.txt" passes over ".a.txt". Case is
    // ignored.
    if (state->mask != "*" && fnmatch(state->mask.c_str(), entry->d_name, FNM_PERIOD | FNM_CASEFOLD) != 0) continue;
    struct stat st {};
    if (fstatat(dirfd(state->folder), entry->d_name, &st, 0) == 0) {
      info->attributes = AttributesOf(entry->d_name, st);
      info->creationTime = ToFileTime(st.st_ctim);
      info->lastAccessTime = ToFileTime(st.st_atim);
      info->lastWriteTime = ToFileTime(st.st_mtim);
      info->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    } else {
      *info = KPLAT_FIND_DATAW{};
      info->attributes = KPLAT_FILE_ATTRIBUTE_NORMAL;
    }
    // The name lives in the stream's own entry and lasts only until the next readdir or closedir,
    // so callers copy it at once.
    return entry->d_name;
  }
}

// A wide record serves as scratch space so that NextMatch can fill both kinds. When nothing is
// found, *data stays untouched.
int FillNarrow(FindState *state, KPLAT_FIND_DATA *data) {
  KPLAT_FIND_DATAW info{};
  const char *name = NextMatch(state, &info);
  if (!name) return 0;
  data->attributes = info.attributes;
  data->creationTime = info.creationTime;
  data->lastAccessTime = info.lastAccessTime;
  data->lastWriteTime = info.lastWriteTime;
  data->size = info.size;
  // Linux names are at most 255 bytes, so they always fit.
  strncpy(data->name, name, sizeof data->name - 1);
  data->name[sizeof data->name - 1] = 0;
  return 1;
}

int FillWide(FindState *state, KPLAT_FIND_DATAW *data) {
  const char *name = NextMatch(state, data);
  if (!name) return 0;
  // The name has to be written after NextMatch, which may reset the whole record.
  Utf8ToUtf16(name, data->name, KPLAT_MAX_PATH);
  return 1;
}

// Only the two values that can never be a search are caught. Any other is used as an address, so
// it must come from a search that is still open.
FindState *StateOf(KPLAT_FIND find) {
  if (find == KPLAT_INVALID_FIND || find == 0) return nullptr;
  return reinterpret_cast<FindState *>(find);
}

// Splits the pattern at its last separator and opens the folder.
FindState *StartSearch(const char *pattern) {
  if (!pattern || !*pattern) {
    FailWith(KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string text(pattern);
  size_t cut = text.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : text.substr(0, cut);
  std::string mask = cut == std::string::npos ? text : text.substr(cut + 1);
  // A pattern ending in a separator lists the whole folder. "*.*" means every name on Windows,
  // whereas fnmatch would insist on a dot.
  if (mask.empty() || mask == "*.*") mask = "*";
  DIR *dir = opendir(folder.c_str());
  if (!dir) {
    FailWith(errno == ENOENT || errno == ENOTDIR ? KPLAT_ERROR_PATH_NOT_FOUND : KPlatErrnoToWin(errno));
    return nullptr;
  }
  return std::make_unique<FindState>(FindState{dir, mask}).release();
}

// On success the state passes to the caller, who must end it with KPlatFindClose. Otherwise it is
// closed and freed here.
KPLAT_FIND FirstOrFail(FindState *state, int found) {
  if (found) return reinterpret_cast<KPLAT_FIND>(state);
  // An empty match reads as "file not found", as FindFirstFile reports it.
  uint32_t code = KPlatGetLastError();
  closedir(state->folder);
  std::unique_ptr<FindState> owned(state);
  KPlatSetLastError(code == KPLAT_ERROR_NO_MORE_FILES ? KPLAT_ERROR_FILE_NOT_FOUND : code);
  return KPLAT_INVALID_FIND;
}

}  // namespace

KPLAT_FIND KPlatFindFirstFile(const char *pattern, KPLAT_FIND_DATA *data) {
  if (!data) return FailWith(KPLAT_ERROR_INVALID_PARAMETER), KPLAT_INVALID_FIND;
  FindState *state = StartSearch(pattern);
  if (!state) return KPLAT_INVALID_FIND;
  return FirstOrFail(state, FillNarrow(state, data));
}

KPLAT_FIND KPlatFindFirstFileW(const uint16_t *pattern, KPLAT_FIND_DATAW *data) {
  if (!data || !pattern) return FailWith(KPLAT_ERROR_INVALID_PARAMETER), KPLAT_INVALID_FIND;
  std::string narrow;
  if (!Utf16ToUtf8(pattern, &narrow)) return FailWith(KPLAT_ERROR_INVALID_NAME), KPLAT_INVALID_FIND;
  FindState *state = StartSearch(narrow.c_str());
  if (!state) return KPLAT_INVALID_FIND;
  return FirstOrFail(state, FillWide(state, data));
}

// Reaching the end fails with KPLAT_ERROR_NO_MORE_FILES but leaves the search open; the caller
// still has to close it.
int KPlatFindNextFile(KPLAT_FIND find, KPLAT_FIND_DATA *data) {
  FindState *state = StateOf(find);
  if (!state || !data) return FailWith(state ? KPLAT_ERROR_INVALID_PARAMETER : KPLAT_ERROR_INVALID_HANDLE);
  return FillNarrow(state, data);
}

int KPlatFindNextFileW(KPLAT_FIND find, KPLAT_FIND_DATAW *data) {
  FindState *state = StateOf(find);
  if (!state || !data) return FailWith(state ? KPLAT_ERROR_INVALID_PARAMETER : KPLAT_ERROR_INVALID_HANDLE);
  return FillWide(state, data);
}

int KPlatFindClose(KPLAT_FIND find) {
  FindState *state = StateOf(find);
  if (!state) return FailWith(KPLAT_ERROR_INVALID_HANDLE);
  closedir(state->folder);
  // The unique_ptr takes the state back only to free it on return, after which the handle must not
  // be used again.
  std::unique_ptr<FindState> owned(state);
  return 1;
}

uint32_t KPlatGetFileAttributesW(const uint16_t *path) {
  std::string narrow;
  if (!path) return FailWith(KPLAT_ERROR_INVALID_PARAMETER), KPLAT_INVALID_FILE_ATTRIBUTES;
  if (!Utf16ToUtf8(path, &narrow)) return FailWith(KPLAT_ERROR_INVALID_NAME), KPLAT_INVALID_FILE_ATTRIBUTES;
  return KPlatGetFileAttributes(narrow.c_str());
}
