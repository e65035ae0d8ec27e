// KPlatResource.cpp - Windows backend of the executable's own binary
// resources (FindResourceA, LoadResource, LockResource, SizeofResource; its
// strings are read in KPlatBase.cpp) and of read-only views of whole files
// (CreateFileMapping, MapViewOfFile).
#include "KPlatResource.h"

#include "KPlatBase.h"
#include "KPlatResourceTables.h"

#include <windows.h>

// The bytes belong to the loaded executable: the caller reads them in place and frees nothing.
// Both outputs are written only when the result is 1.
int KPlatFindImageResource(uint32_t type, const char *name, const void **data, uint32_t *size) {
  HMODULE image = GetModuleHandleA(nullptr);
  HRSRC found = FindResourceA(image, name, MAKEINTRESOURCEA(type));
  if (!found) {
    DWORD error = GetLastError();
    // Reduces the failure to two codes: a missing name keeps its own, and any other error is
    // reported as a missing type.
    SetLastError(error == ERROR_RESOURCE_NAME_NOT_FOUND ? error : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  HGLOBAL loaded = LoadResource(image, found);
  const void *bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return 0;
  *data = bytes;
  *size = SizeofResource(image, found);
  return 1;
}

const void *KPlatMapFile(KPLAT_FILE file, uint64_t *size) {
  if (file == KPLAT_INVALID_FILE || !size) {
    SetLastError(file == KPLAT_INVALID_FILE ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle, &length)) return nullptr;
  // Windows cannot map an empty file, so it is refused before a mapping is tried.
  if (length.QuadPart == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  // Matters in a 32-bit process, where a file of 4 GB or more cannot fit the address space.
  if (static_cast<uint64_t>(length.QuadPart) > SIZE_MAX) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return nullptr;
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  // Read before CloseHandle, which could replace the error that MapViewOfFile left.
  DWORD error = GetLastError();
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (!view) {
    SetLastError(error);
    return nullptr;
  }
  *size = static_cast<uint64_t>(length.QuadPart);
  return view;
}

// The view's address is enough for Windows to unmap it, so the size is ignored; null does nothing.
void KPlatUnmapFile(const void *view, uint64_t) {
  if (view) UnmapViewOfFile(view);
}
