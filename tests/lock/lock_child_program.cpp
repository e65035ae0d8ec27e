// lock_child_program.cpp - a second process for the lock suite: it takes a
// named mutex the test created, tells the test so by creating a file, and
// then releases the mutex after a while or ends while still owning it.
//
//   lock_child_program hold <mutex name> <flag file> <milliseconds>
//   lock_child_program abandon <mutex name> <flag file>
//   lock_child_program exit <code>
//   lock_child_program args <file> <arguments...>   (writes one argument a line)
//   lock_child_program descriptor <file> <fd>       (writes "open" or "closed")
//     (on Windows <fd> is a handle value, open when it is a disk file of
//     kMarkerSize bytes: the marker file the test opened)
#include "KMem.h"
#include "KThread.h"
#include "KPlatBase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

// The size of the test's marker file, which tells its handle from any other.
constexpr unsigned kMarkerSize = 4321;

static bool DescriptorOpen(const char *text) {
#ifdef _WIN32
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(text, nullptr, 10)));
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileSize(handle, nullptr) == kMarkerSize;
#else
  (void)kMarkerSize;
  return fcntl(atoi(text), F_GETFD) != -1;
#endif
}

static int TakeAndFlag(const char *name, const char *flag, KMutex &mutex) {
  if (!mutex.Open(name)) return 10;
  uint32_t result = mutex.Wait(10000);
  if (result != KWAIT_OBJECT_0 && result != KWAIT_ABANDONED_0) return 11;
  FILE *file = fopen(flag, "w");
  if (!file) return 12;
  fclose(file);
  return 0;
}

int main(int argc, char **argv) {
  KMemInitialize();
  if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "args") == 0) {
    FILE *file = fopen(argv[2], "w");
    if (!file) return 12;
    for (int i = 3; i < argc; ++i) fprintf(file, "%s\n", argv[i]);
    fclose(file);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "descriptor") == 0) {
    bool open = DescriptorOpen(argv[3]);
    FILE *file = fopen(argv[2], "w");
    if (!file) return 12;
    fprintf(file, "%s\n", open ? "open" : "closed");
    fclose(file);
    return 0;
  }
  if (argc < 4) return 2;
  KMutex mutex(static_cast<const char *>(nullptr));
  if (int rc = TakeAndFlag(argv[2], argv[3], mutex)) return rc;
  if (strcmp(argv[1], "abandon") == 0) _Exit(0);
  if (strcmp(argv[1], "hold") == 0 && argc == 5) {
    KPlatSleep(static_cast<uint32_t>(atoi(argv[4])));
    return mutex.Release() ? 0 : 13;
  }
  return 2;
}
