// KPlatDiag.cpp - Windows backend of the user's and the computer's names
// (GetUserNameA, GetComputerNameA).
#include "KPlatDiag.h"

#include "KPlatRawBuffer.h"

#include <windows.h>

// The name is first read into a local array big enough for the longest one, so a small caller
// buffer cannot make the query fail. On failure the caller gets an empty string.
int KPlatDiagGetUserName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  char name[257];  // UNLEN + 1
  DWORD length = sizeof name;
  if (!GetUserNameA(name, &length)) {
    buffer[0] = 0;
    return 0;
  }
  kplat::CopyText(buffer, size, name);
  return 1;
}

int KPlatDiagGetComputerName(char *buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // Counts the terminator too.
  DWORD length = sizeof name;
  if (!GetComputerNameA(name, &length)) {
    buffer[0] = 0;
    return 0;
  }
  kplat::CopyText(buffer, size, name);
  return 1;
}
