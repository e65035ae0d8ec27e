// KPlatFileQuery.cpp - the file query on Windows: the file's attributes, and
// for what they call a file, the kind of object an open finds (a device such
// as "NUL" or "CON" has attributes too).
#include "KPlatFileQuery.h"

#include "KPlatBase.h"

#include <windows.h>

int KPlatGetRegularFileSize(const char *path, uint64_t *size) {
  if (!path || !size) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    KPlatSetLastError(KPLAT_ERROR_ACCESS_DENIED);
    return 0;
  }
  // Opened for no access at all: enough to ask what it is, and it never
  // waits for a device or takes data from it.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const bool disk = GetFileType(file) == FILE_TYPE_DISK && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  CloseHandle(file);
  if (!disk) {
    KPlatSetLastError(KPLAT_ERROR_NOT_SUPPORTED);
    return 0;
  }
  *size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return 1;
}
