// KPlatRandom.cpp - the system's random generator on Linux: getrandom(2),
// which blocks only until the kernel's pool is first seeded.
#include "KPlatRandom.h"

#include "KPlatBase.h"

#include <sys/random.h>

#include <cerrno>

int KPlatRandomBytes(void *buffer, size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size) {
    // Requests above 256 bytes may return short; loop until everything came.
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      KPlatSetLastErrorFromErrno();
      return 0;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return 1;
}
