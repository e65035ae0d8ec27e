// KPlatResource.cpp - read-only file views over mmap; the executable has no
// resources of its own beside the registered tables.
#include "KPlatResource.h"

#include "KPlatBase.h"
#include "KPlatResourceTables.h"

#include <sys/mman.h>
#include <sys/stat.h>

namespace {

int FileDescriptor(KPLAT_FILE file) {
  if (file == KPLAT_INVALID_FILE || file > 0x7FFFFFFF) return -1;
  return static_cast<int>(file);
}

}  // namespace

// A Linux executable carries no resources of its own: the registered
// tables are all there is.
int KPlatLoadImageString(uint32_t, char *, int) { return 0; }
int KPlatFindImageResource(uint32_t, const char *, const void **, uint32_t *) {
  KPlatSetLastError(1813u);
  return 0;
}

const void *KPlatMapFile(KPLAT_FILE file, uint64_t *size) {
  const int fd = FileDescriptor(file);
  if (fd < 0 || !size) {
    KPlatSetLastError(fd < 0 ? KPLAT_ERROR_INVALID_HANDLE : KPLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  if (info.st_size <= 0) {
    KPlatSetLastError(1006);
    return nullptr;
  }
  void *view = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return view;
}

void KPlatUnmapFile(const void *view, uint64_t size) {
  if (view) munmap(const_cast<void *>(view), static_cast<size_t>(size));
}
