// KPlatDiag.cpp - Linux backend of the user's and the computer's names.
#include "KPlatDiag.h"

#include "KPlatRawBuffer.h"

#include <cstring>
#include <pwd.h>
#include <unistd.h>

// Each call looks a name up in a local buffer, copies it out through kplat::CopyText and returns
// 1, while a failed lookup leaves an empty string and returns 0.
int KPlatDiagGetUserName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  struct passwd entry, *found = nullptr;
  char scratch[4096];
  if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found || !found->pw_name) {
    buffer[0] = 0;
    return 0;
  }
  kplat::CopyText(buffer, size, found->pw_name);
  return 1;
}

int KPlatDiagGetComputerName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    buffer[0] = 0;
    return 0;
  }
  // POSIX does not promise a terminator on a truncated name, so the last byte is forced to NUL.
  name[sizeof name - 1] = 0;
  kplat::CopyText(buffer, size, name);
  return 1;
}
