// KPlatDiag.cpp - Linux backend of the diagnostics' file calls and names.
#include "KPlatDiag.h"

#include "KPlatBase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int FileDescriptor(KPLAT_DIAG_FILE file) { return static_cast<int>(reinterpret_cast<intptr_t>(file)); }

void CopyCut(char *out, uint32_t size, const char *text) {
  size_t length = strlen(text);
  if (length >= size) length = size - 1;
  memcpy(out, text, length);
  out[length] = 0;
}
}  // namespace

KPLAT_DIAG_FILE KPlatDiagCreateFile(const char *path, int append) {
  if (!path || !*path) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return KPLAT_DIAG_INVALID_FILE;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd;
  do fd = open(path, flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    KPlatSetLastErrorFromErrno();
    return KPLAT_DIAG_INVALID_FILE;
  }
  return reinterpret_cast<KPLAT_DIAG_FILE>(static_cast<intptr_t>(fd));
}

int KPlatDiagWriteFile(KPLAT_DIAG_FILE file, const void *data, uint32_t size) {
  if (file == KPLAT_DIAG_INVALID_FILE) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  const char *at = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t written = write(FileDescriptor(file), at, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      KPlatSetLastErrorFromErrno();
      return 0;
    }
    at += written;
    size -= static_cast<uint32_t>(written);
  }
  return 1;
}

int KPlatDiagFlushFile(KPLAT_DIAG_FILE file) {
  if (file == KPLAT_DIAG_INVALID_FILE || fsync(FileDescriptor(file)) != 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

int KPlatDiagCloseFile(KPLAT_DIAG_FILE file) {
  if (file == KPLAT_DIAG_INVALID_FILE || close(FileDescriptor(file)) != 0) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

int KPlatDiagCreateDirectory(const char *path) {
  if (!path || !*path) {
    KPlatSetLastError(KPLAT_ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (mkdir(path, 0755) == 0) return 1;
  if (errno == ENOENT) KPlatSetLastError(KPLAT_ERROR_PATH_NOT_FOUND);
  else KPlatSetLastErrorFromErrno();
  return 0;
}

int KPlatDiagIsDirectory(const char *path) {
  struct stat info;
  return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int KPlatDiagGetUserName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  struct passwd entry, *found = nullptr;
  char scratch[4096];
  if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found || !found->pw_name) {
    buffer[0] = 0;
    return 0;
  }
  CopyCut(buffer, size, found->pw_name);
  return 1;
}

int KPlatDiagGetComputerName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    buffer[0] = 0;
    return 0;
  }
  name[sizeof name - 1] = 0;
  CopyCut(buffer, size, name);
  return 1;
}
