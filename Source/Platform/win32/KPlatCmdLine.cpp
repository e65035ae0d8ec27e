// KPlatCmdLine.cpp - Windows backend of the command-line services: the
// process's own command line, and response files read with ReadFile.
#include "KPlatCmdLine.h"

#include "KPlatBase.h"

#include <windows.h>

#include <algorithm>

// Gives out the process's command line and lets a caller open, read, identify and close a disk
// file through an opaque handle. Reads go on from where the last one stopped, and the caller must
// close each handle it gets.
const char *KPlatGetCommandLine() { return GetCommandLineA(); }

KPLAT_CMD_FILE KPlatCmdFileOpen(const char *path, uint64_t *size) {
  if (!path || !size) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return KPLAT_CMD_NO_FILE;
  }
  // Without backup semantics CreateFile refuses a folder with 5 by itself.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return KPLAT_CMD_NO_FILE;
  // Devices and pipes have no size to read up to.
  LARGE_INTEGER length;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    KPlatSetLastError(KPLAT_ERROR_ACCESS_DENIED);
    return KPLAT_CMD_NO_FILE;
  }
  if (!GetFileSizeEx(file, &length)) {
    // CloseHandle may change the last error, so the size query's code is saved before it and set
    // again afterwards.
    DWORD error = GetLastError();
    CloseHandle(file);
    KPlatSetLastError(error);
    return KPLAT_CMD_NO_FILE;
  }
  *size = static_cast<uint64_t>(length.QuadPart);
  return reinterpret_cast<KPLAT_CMD_FILE>(file);
}

int KPlatCmdFileRead(KPLAT_CMD_FILE file, void *buffer, size_t bytes, size_t *read) {
  size_t done = 0;
  while (done < bytes) {
    // ReadFile counts in a DWORD, so a request is cut into pieces of at most 1 GiB: 2.5 GiB goes
    // as 1, 1 and 0.5.
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), static_cast<char *>(buffer) + done, piece, &got, nullptr)) {
      *read = done;
      return 0;
    }
    // Success with no bytes is the end of the file: the call still returns 1, with *read below the
    // amount asked for.
    if (got == 0) break;
    done += got;
  }
  *read = done;
  return 1;
}

// Volume serial and file index together let a caller tell that two open handles are one file, even
// under different paths.
int KPlatCmdFileIdentity(KPLAT_CMD_FILE file, uint64_t *volume, uint64_t *index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &info)) return 0;
  *volume = info.dwVolumeSerialNumber;
  *index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return 1;
}

void KPlatCmdFileClose(KPLAT_CMD_FILE file) {
  if (file != KPLAT_CMD_NO_FILE) CloseHandle(reinterpret_cast<HANDLE>(file));
}
