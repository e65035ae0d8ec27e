// KPlatMemTracked.cpp - commits and decommits of tracked reservations on
// Linux: the pages stay read-write, so a commit is nothing and a decommit
// drops the physical pages. In a file of its own so that a test program can
// link a platform whose commits fail in its place.
#include "KPlatMemAlign.h"

#include "KPlatBase.h"

#include <sys/mman.h>

int KPlatCommitTracked(void *, size_t) { return 1; }

int KPlatDecommitTracked(void *address, size_t size) {
  if (madvise(address, size, MADV_DONTNEED) != 0) {
    KPlatSetLastErrorFromErrno();
    return 0;
  }
  return 1;
}
