// KPlatSocketSet.cpp - the socket sets of select, the same on every
// platform: a count and the sockets themselves, each at most once.
#include "KPlatSocket.h"

void KPlatFdZero(KPLAT_FD_SET *set) {
  if (set) set->fd_count = 0;
}

void KPlatFdSet(KPLAT_SOCKET socket, KPLAT_FD_SET *set) {
  if (!set || KPlatFdIsSet(socket, set) || set->fd_count >= KPLAT_FD_SETSIZE) return;
  set->fd_array[set->fd_count++] = socket;
}

int KPlatFdIsSet(KPLAT_SOCKET socket, const KPLAT_FD_SET *set) {
  if (!set) return 0;
  for (uint32_t i = 0; i < set->fd_count && i < KPLAT_FD_SETSIZE; ++i)
    if (set->fd_array[i] == socket) return 1;
  return 0;
}
