// KPlatMemTracked.cpp - commits and decommits of tracked reservations on
// Windows: VirtualAlloc(MEM_COMMIT) and VirtualFree(MEM_DECOMMIT). In a file
// of its own so that a test program can link a platform whose commits fail
// in its place.
#include "KPlatMemAlign.h"

#include <windows.h>

int KPlatCommitTracked(void *address, size_t size) {
  return VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

int KPlatDecommitTracked(void *address, size_t size) { return VirtualFree(address, size, MEM_DECOMMIT) ? 1 : 0; }
