// KPlatSocket.cpp - the Windows Sockets calls, passed straight to Winsock.
//
// The layer's records (fd_set, timeval, sockaddr_in, linger) have Winsock's
// meaning but not always its layout (timeval's fields are 32-bit longs, the
// start-up record is cut to two words), so each call copies into the real
// record rather than casting. Failures keep Winsock's own last error, which
// is the thread's last error on Windows.
//
// Unacknowledged bytes: Winsock before Windows 10 1703 (the systems this
// build targets, and Wine) tells nothing of the peer's acknowledgements. What
// it does tell is a connection that has ended: a pending error, or a reset
// that came back and fails a peek. So the count is 0 for a connection still
// standing, and an error once it has been cut.
#include <winsock2.h>
#include <windows.h>

#include "KPlatSocket.h"

#include <cstring>

static int32_t Fail(uint32_t code) {
  WSASetLastError(static_cast<int>(code));
  return KPLAT_SOCKET_ERROR;
}

static SOCKET Native(KPLAT_SOCKET socket) { return static_cast<SOCKET>(static_cast<uintptr_t>(socket)); }

uint32_t KPlatWSAGetLastError() { return static_cast<uint32_t>(WSAGetLastError()); }

int32_t KPlatWSAStartup(uint16_t requestedVersion, KPLAT_WSADATA *data) {
  WSADATA native;
  int code = WSAStartup(requestedVersion, &native);
  if (code == 0 && data) {
    data->wVersion = native.wVersion;
    data->wHighVersion = native.wHighVersion;
  }
  return code;
}

KPLAT_SOCKET KPlatSocket(int32_t family, int32_t type, int32_t protocol) {
  SOCKET s = socket(family, type, protocol);
  if (s == INVALID_SOCKET) return KPLAT_INVALID_SOCKET;
  // A socket is never inherited by a process that this one starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<KPLAT_SOCKET>(s);
}

int32_t KPlatIoctlSocket(KPLAT_SOCKET socket, uint32_t command, uint32_t *argument) {
  if (!argument) return Fail(KPLAT_WSAEFAULT);
  u_long value = *argument;
  int result = ioctlsocket(Native(socket), static_cast<long>(command), &value);
  if (result == 0) *argument = static_cast<uint32_t>(value);
  return result;
}

uint16_t KPlatHtons(uint16_t value) { return htons(value); }

int32_t KPlatGetHostByName(const char *name, uint32_t *firstAddress) {
  if (!name || !firstAddress) {
    Fail(KPLAT_WSAEFAULT);
    return 0;
  }
  const hostent *host = gethostbyname(name);
  if (!host) return 0;  // Winsock's last error stays
  if (host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list || !host->h_addr_list[0]) {
    Fail(KPLAT_WSANO_DATA);
    return 0;
  }
  memcpy(firstAddress, host->h_addr_list[0], 4);
  return 1;
}

int32_t KPlatConnect(KPLAT_SOCKET socket, const KPLAT_SOCKADDR_IN *address, int32_t addressLength) {
  if (!address || addressLength < static_cast<int32_t>(sizeof *address)) return Fail(KPLAT_WSAEFAULT);
  sockaddr_in target{};
  target.sin_family = static_cast<ADDRESS_FAMILY>(address->sin_family);
  target.sin_port = address->sin_port;
  target.sin_addr.s_addr = address->sin_addr;
  return connect(Native(socket), reinterpret_cast<const sockaddr *>(&target), sizeof target);
}

static fd_set *ToNative(const KPLAT_FD_SET *set, fd_set *native) {
  if (!set) return nullptr;
  native->fd_count = 0;
  for (uint32_t i = 0; i < set->fd_count && i < KPLAT_FD_SETSIZE && i < FD_SETSIZE; ++i)
    native->fd_array[native->fd_count++] = Native(set->fd_array[i]);
  return native;
}

static void FromNative(const fd_set *native, KPLAT_FD_SET *set) {
  if (!set) return;
  set->fd_count = 0;
  for (u_int i = 0; i < native->fd_count && i < KPLAT_FD_SETSIZE; ++i)
    set->fd_array[set->fd_count++] = static_cast<KPLAT_SOCKET>(native->fd_array[i]);
}

int32_t KPlatSelect(int32_t ignored, KPLAT_FD_SET *readSet, KPLAT_FD_SET *writeSet, KPLAT_FD_SET *exceptSet,
                    const KPLAT_TIMEVAL *timeout) {
  fd_set reads, writes, excepts;
  fd_set *r = ToNative(readSet, &reads);
  fd_set *w = ToNative(writeSet, &writes);
  fd_set *e = ToNative(exceptSet, &excepts);
  timeval wait{};
  if (timeout) {
    wait.tv_sec = timeout->tv_sec;
    wait.tv_usec = timeout->tv_usec;
  }
  int ready = select(ignored, r, w, e, timeout ? &wait : nullptr);
  if (ready == SOCKET_ERROR) return KPLAT_SOCKET_ERROR;
  if (r) FromNative(r, readSet);
  if (w) FromNative(w, writeSet);
  if (e) FromNative(e, exceptSet);
  return ready;
}

int32_t KPlatGetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, void *value, int32_t *length) {
  if (!value || !length) return Fail(KPLAT_WSAEFAULT);
  int size = *length;
  int result = getsockopt(Native(socket), level, option, static_cast<char *>(value), &size);
  if (result == 0) *length = size;
  return result;
}

int32_t KPlatSetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, const void *value, int32_t length) {
  if (level != KPLAT_SOL_SOCKET || option != KPLAT_SO_LINGER) return Fail(10042);  // WSAENOPROTOOPT
  if (!value || length < static_cast<int32_t>(sizeof(KPLAT_LINGER))) return Fail(KPLAT_WSAEFAULT);
  KPLAT_LINGER wanted;
  memcpy(&wanted, value, sizeof wanted);
  linger setting = {wanted.l_onoff, wanted.l_linger};
  return setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&setting),
                    sizeof setting);
}

// A reset that has come back shows as the socket's pending error, or as a
// readable socket whose peek fails; data or an orderly end from the peer is
// no failure of the sending side.
static bool ConnectionEnded(SOCKET s, int *code) {
  int pending = 0;
  int size = sizeof pending;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&pending), &size) != 0) {
    *code = WSAGetLastError();
    return true;
  }
  if (pending != 0) {
    *code = pending;
    return true;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now = {0, 0};
  if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  char byte;
  if (recv(s, &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEMSGSIZE) return false;
  *code = error;
  return true;
}

int32_t KPlatGetUnacknowledgedBytes(KPLAT_SOCKET socket, uint32_t *count) {
  if (!count) return Fail(KPLAT_WSAEFAULT);
  SOCKET s = Native(socket);
  int ended = 0;
  if (ConnectionEnded(s, &ended)) return Fail(static_cast<uint32_t>(ended));
  *count = 0;
  return 0;
}

int32_t KPlatSend(KPLAT_SOCKET socket, const void *data, int32_t length, int32_t flags) {
  if (length < 0) return Fail(KPLAT_WSAEINVAL);
  return send(Native(socket), static_cast<const char *>(data), length, flags);
}

int32_t KPlatCloseSocket(KPLAT_SOCKET socket) { return closesocket(Native(socket)); }
