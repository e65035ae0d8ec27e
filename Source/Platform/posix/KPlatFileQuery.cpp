// KPlatFileQuery.cpp - the file query over stat.
#include "KPlatFileQuery.h"

#include "KPlatBase.h"

#include <sys/stat.h>

// Reports a file's size by path without opening it, following links; folders and other non-regular
// files fail with their own error codes, and *size is written only on success.
int KPlatGetRegularFileSize(const char *path, uint64_t *size) {
  if (!path || !size) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat status;
  if (stat(path, &status) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    KPlatSetLastError(S_ISDIR(status.st_mode) ? KPLAT_ERROR_ACCESS_DENIED : KPLAT_ERROR_NOT_SUPPORTED);
    return 0;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return 1;
}
