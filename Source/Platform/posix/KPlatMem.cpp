// KPlatMem.cpp - address space through mmap and mprotect, and pointer probes
// that ask the kernel instead of touching the memory.
#include "KPlatMem.h"

#include "KPlatBase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

void *KPlatReserve(size_t size) {
  void *address = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  return address;
}

int KPlatCommit(void *address, size_t size) {
  if (mprotect(address, size, PROT_READ | PROT_WRITE) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

int KPlatDecommit(void *address, size_t size) {
  // Dropping the pages first means a later commit sees zeros, as on Windows.
  if (madvise(address, size, MADV_DONTNEED) != 0 || mprotect(address, size, PROT_NONE) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

int KPlatRelease(void *address, size_t size) {
  if (munmap(address, size) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

void *KPlatAllocate(size_t size, int topDown) {
  (void)topDown;  // Linux has no top-down hint for anonymous maps.
  void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    KPlatSetLastErrorFromErrno();
    return nullptr;
  }
  return address;
}

// Whether every page of [begin, end) is mapped with the wanted access,
// according to /proc/self/maps. Slow, but exact and side-effect free.
static int RangeHasAccess(uintptr_t begin, uintptr_t end, char access) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  FILE *maps = fdopen(fd, "r");
  if (!maps) {
    close(fd);
    return 0;
  }
  char line[512];
  uintptr_t covered = begin;
  while (covered < end && fgets(line, sizeof line, maps)) {
    unsigned long low = 0, high = 0;
    char permissions[5] = {0};
    if (sscanf(line, "%lx-%lx %4s", &low, &high, permissions) != 3) continue;
    if (covered < low) break;  // a hole: the maps are sorted by address
    if (covered >= high) continue;
    bool ok = access == 'r' ? permissions[0] == 'r' : (permissions[0] == 'r' && permissions[1] == 'w');
    if (!ok) break;
    covered = high;
  }
  fclose(maps);
  return covered >= end;
}

int KPlatIsBadReadPtr(const void *address, size_t size) {
  if (size == 0) return 0;
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (begin + size < begin) return 1;
  // The kernel copies from our own address space without faulting us: EFAULT
  // means some byte is unmapped or PROT_NONE. Where the call is refused (some
  // sandboxes), the memory map answers instead.
  char scratch[256];
  uintptr_t at = begin, end = begin + size;
  while (at < end) {
    size_t chunk = end - at < sizeof scratch ? end - at : sizeof scratch;
    struct iovec local = {scratch, chunk};
    struct iovec remote = {reinterpret_cast<void *>(at), chunk};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(chunk)) {
      // Skip to the next page: one readable byte per page is enough.
      uintptr_t next = (at | 4095) + 1;
      at = next > at + chunk ? next : at + chunk;
      continue;
    }
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return !RangeHasAccess(begin, end, 'r');
    return 1;
  }
  return 0;
}

int KPlatIsBadWritePtr(void *address, size_t size) {
  if (size == 0) return 0;
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (begin + size < begin) return 1;
  return !RangeHasAccess(begin, begin + size, 'w');
}
