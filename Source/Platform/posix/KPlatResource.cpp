// KPlatResource.cpp - the executable's binary resource table and read-only
// file views over mmap.
#include "KPlatResource.h"

#include "KPlatBase.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <mutex>

namespace {

std::mutex g_lock;
const KPLAT_BINARY_RESOURCE *g_table;
size_t g_count;

int FileDescriptor(KPLAT_FILE file) {
  if (file == KPLAT_INVALID_FILE || file > 0x7FFFFFFF) return -1;
  return static_cast<int>(file);
}

}  // namespace

void KPlatRegisterBinaryTable(const KPLAT_BINARY_RESOURCE *table, size_t count) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_table = table;
  g_count = table ? count : 0;
}

int KPlatFindResource(uint32_t type, const char *name, const void **data, uint32_t *size) {
  if (!name || !data || !size) {
    KPlatSetLastError(KPLAT_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  bool typeSeen = false;
  for (size_t i = 0; i < g_count; ++i) {
    if (g_table[i].type != type) continue;
    typeSeen = true;
    if (g_table[i].name && strcasecmp(g_table[i].name, name) == 0) {
      *data = g_table[i].data;
      *size = g_table[i].size;
      return 1;
    }
  }
  KPlatSetLastError(typeSeen ? 1814u : 1813u);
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
