// KPlatSocket.cpp - the Windows Sockets calls over BSD sockets.
//
// Every failure stores a Windows Sockets code as the thread's last error.
// select is built on poll, so socket numbers above FD_SETSIZE work, and a
// non-blocking connection that failed shows in the exception set as it does
// on Windows. Sends pass MSG_NOSIGNAL: a vanished peer is an error code, not
// a signal that ends the process.
#include "KPlatSocket.h"

#include "KPlatBase.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Translates a small set of Windows Sockets calls into BSD socket calls for IPv4 TCP. Calls that
// take a socket first narrow its number with Descriptor, then check their arguments, then make the
// system call, and a failure is stored with KPlatSetLastError before the error value is returned.
// Errno values pass through one table, used both for failed calls and for errors read out of
// SO_ERROR. A non-blocking connection is begun by KPlatConnect, awaited with KPlatSelect and
// judged with KPlatGetSockOpt. The code keeps no state of its own: the last error and the kernel's
// socket state are all that link one call to the next.
static uint32_t SocketErrorFromErrno(int err) {
  switch (err) {
  case 0: return 0;
  case EINTR: return KPLAT_WSAEINTR;
  case EBADF: return KPLAT_WSAEBADF;
  case EACCES: case EPERM: return KPLAT_WSAEACCES;
  case EFAULT: return KPLAT_WSAEFAULT;
  case EINVAL: return KPLAT_WSAEINVAL;
  case EMFILE: case ENFILE: return KPLAT_WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
  // Compiled only where the two values differ, because a switch with the same case value twice
  // does not compile.
  case EAGAIN:
#endif
  case EWOULDBLOCK: return KPLAT_WSAEWOULDBLOCK;
  case EINPROGRESS: return KPLAT_WSAEINPROGRESS;
  case EALREADY: return KPLAT_WSAEALREADY;
  case ENOTSOCK: return KPLAT_WSAENOTSOCK;
  case EMSGSIZE: return KPLAT_WSAEMSGSIZE;
  case EPROTONOSUPPORT: return KPLAT_WSAEPROTONOSUPPORT;
  case EAFNOSUPPORT: return KPLAT_WSAEAFNOSUPPORT;
  case EADDRINUSE: return KPLAT_WSAEADDRINUSE;
  case EADDRNOTAVAIL: return KPLAT_WSAEADDRNOTAVAIL;
  case ENETDOWN: return KPLAT_WSAENETDOWN;
  case ENETUNREACH: return KPLAT_WSAENETUNREACH;
  case ECONNABORTED: return KPLAT_WSAECONNABORTED;
  case ECONNRESET: return KPLAT_WSAECONNRESET;
  case ENOBUFS: case ENOMEM: return KPLAT_WSAENOBUFS;
  case EISCONN: return KPLAT_WSAEISCONN;
  case ENOTCONN: return KPLAT_WSAENOTCONN;
  // A send to a connection that can no longer be written gives EPIPE, which callers see as a
  // shutdown error.
  case EPIPE: case ESHUTDOWN: return KPLAT_WSAESHUTDOWN;
  case ETIMEDOUT: return KPLAT_WSAETIMEDOUT;
  case ECONNREFUSED: return KPLAT_WSAECONNREFUSED;
  case EHOSTUNREACH: case EHOSTDOWN: return KPLAT_WSAEHOSTUNREACH;
  // An errno without a case of its own becomes WSAEINVAL, so a failure is never stored as 0, which
  // would read as success.
  default: return KPLAT_WSAEINVAL;
  }
}

// Reads errno, so it must run straight after the failed call, before another library call can
// change it. It returns KPLAT_SOCKET_ERROR to let callers fail in one statement; KPlatSocket
// ignores that result because it has a different failure value.
static int32_t FailWithErrno() {
  KPlatSetLastError(SocketErrorFromErrno(errno));
  return KPLAT_SOCKET_ERROR;
}

// Gives -1 for a number that does not fit a non-negative int, so the cast cannot turn a large
// value into some other descriptor. It does not check that the descriptor is open; the system call
// that follows finds that out.
static int Descriptor(KPLAT_SOCKET socket) {
  return socket < 0 || socket > 0x7FFFFFFF ? -1 : static_cast<int>(socket);
}

uint32_t KPlatWSAGetLastError() { return KPlatGetLastError(); }

// Settles on the lower of the requested version and 2.2. The error for major version 0 is the
// return value itself and is not stored as the last error. There is nothing to initialise, so a
// null data pointer still succeeds.
int32_t KPlatWSAStartup(uint16_t requestedVersion, KPLAT_WSADATA *data) {
  const uint16_t highest = 0x0202;
  if ((requestedVersion & 0xFF) == 0) return 10092;  // WSAVERNOTSUPPORTED
  if (data) {
    // The major version sits in the low byte, so the raw numbers do not sort by version. Version
    // 1.3 arrives as 0x0301, which is above 0x0202 as it stands; swapped it is 0x0103, below
    // 0x0202, and the caller gets 1.3 back.
    uint32_t requested = (requestedVersion & 0xFFu) << 8 | requestedVersion >> 8;  // major, minor comparable
    uint32_t offered = (highest & 0xFFu) << 8 | highest >> 8;
    data->wVersion = requested < offered ? requestedVersion : highest;
    data->wHighVersion = highest;
  }
  return 0;
}

KPLAT_SOCKET KPlatSocket(int32_t family, int32_t type, int32_t protocol) {
  if (family != KPLAT_AF_INET || type != KPLAT_SOCK_STREAM) {
    KPlatSetLastError(family != KPLAT_AF_INET ? KPLAT_WSAEAFNOSUPPORT : KPLAT_WSAEPROTONOSUPPORT);
    return KPLAT_INVALID_SOCKET;
  }
  // SOCK_CLOEXEC closes the descriptor when the process executes another program, so a child does
  // not keep the connection open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailWithErrno();
    return KPLAT_INVALID_SOCKET;
  }
  return fd;
}

// Supports one command, switching non-blocking mode: a nonzero argument turns it on and zero turns
// it off.
int32_t KPlatIoctlSocket(KPLAT_SOCKET socket, uint32_t command, uint32_t *argument) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (command != KPLAT_FIONBIO || !argument) {
    KPlatSetLastError(command != KPLAT_FIONBIO ? KPLAT_WSAEINVAL : KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  // The current flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK may
  // change.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return FailWithErrno();
  flags = *argument ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (fcntl(fd, F_SETFL, flags) < 0) return FailWithErrno();
  return 0;
}

uint16_t KPlatHtons(uint16_t value) { return htons(value); }

// Names under "invalid" never exist (RFC 6761): answer at once instead of
// asking a resolver that may be slow or unreachable.
static bool IsReservedInvalidName(const char *name) {
  size_t length = strlen(name);
  while (length > 0 && name[length - 1] == '.') --length;
  const char suffix[] = "invalid";
  const size_t suffixLength = sizeof suffix - 1;
  if (length < suffixLength || strncasecmp(name + length - suffixLength, suffix, suffixLength) != 0) return false;
  // The suffix must be the whole name or follow a dot. "host.invalid." loses its last dot and
  // matches, since the character before the suffix is a dot; "notinvalid" has a 't' there and goes
  // to the resolver.
  return length == suffixLength || name[length - suffixLength - 1] == '.';
}

static uint32_t LookupErrorFromGai(int code) {
  switch (code) {
  case EAI_AGAIN: return KPLAT_WSATRY_AGAIN;
  case EAI_FAIL: return KPLAT_WSANO_RECOVERY;
#ifdef EAI_NODATA
  // EAI_NODATA is an extension that some C libraries leave out or hide, hence the guard.
  case EAI_NODATA: return KPLAT_WSANO_DATA;
#endif
  // EAI_SYSTEM means the reason is in errno, so this function has to be called before anything
  // else can overwrite it.
  case EAI_SYSTEM: return SocketErrorFromErrno(errno);
  default: return KPLAT_WSAHOST_NOT_FOUND;
  }
}

// Returns 1 and stores the first IPv4 address in network byte order, or returns 0 with the last
// error set and the output untouched. The lookup blocks the calling thread until the resolver
// answers.
int32_t KPlatGetHostByName(const char *name, uint32_t *firstAddress) {
  if (!name || !firstAddress) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return 0;
  }
  if (!*name || IsReservedInvalidName(name)) {
    KPlatSetLastError(KPLAT_WSAHOST_NOT_FOUND);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  int code = getaddrinfo(name, nullptr, &hints, &list);
  if (code != 0) {
    KPlatSetLastError(LookupErrorFromGai(code));
    return 0;
  }
  int32_t found = 0;
  for (addrinfo *entry = list; entry; entry = entry->ai_next) {
    // Entries that are not IPv4 or are too short to hold a sockaddr_in are passed over, so the
    // cast below reads only a complete address.
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    *firstAddress = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr;
    found = 1;
    break;
  }
  freeaddrinfo(list);
  if (!found) KPlatSetLastError(KPLAT_WSANO_DATA);
  return found;
}

// Returns 0 only when the connection is made at once. After WSAEWOULDBLOCK the caller waits with
// KPlatSelect on the write and except sets, then reads SO_ERROR for the cause of a failure.
int32_t KPlatConnect(KPLAT_SOCKET socket, const KPLAT_SOCKADDR_IN *address, int32_t addressLength) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (!address || addressLength < static_cast<int32_t>(sizeof *address)) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  if (address->sin_family != KPLAT_AF_INET) {
    KPlatSetLastError(KPLAT_WSAEAFNOSUPPORT);
    return KPLAT_SOCKET_ERROR;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Port and address are copied without swapping, so the caller must supply both in network byte
  // order, the port through KPlatHtons for example.
  target.sin_port = address->sin_port;
  target.sin_addr.s_addr = address->sin_addr;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return 0;
  // A non-blocking connect that has begun is WSAEWOULDBLOCK on Windows.
  if (errno == EINPROGRESS) {
    KPlatSetLastError(KPLAT_WSAEWOULDBLOCK);
    return KPLAT_SOCKET_ERROR;
  }
  return FailWithErrno();
}

namespace {
// One poll entry per distinct socket, with the sets it was asked about.
struct SelectEntry {
  KPLAT_SOCKET socket;
  bool read, write, except;
};
}  // namespace

// Merges one set into the entries, adding a socket at its first appearance and afterwards only
// raising another flag. Socket 7 in the read and except sets becomes one entry with both flags
// true. The search is linear, which suits the small fixed limit.
static void CollectSet(const KPLAT_FD_SET *set, SelectEntry *entries, uint32_t &count, bool SelectEntry::*which) {
  if (!set) return;
  for (uint32_t i = 0; i < set->fd_count && i < KPLAT_FD_SETSIZE; ++i) {
    uint32_t at = 0;
    while (at < count && entries[at].socket != set->fd_array[i]) ++at;
    if (at == count) entries[count++] = SelectEntry{set->fd_array[i], false, false, false};
    entries[at].*which = true;
  }
}

int32_t KPlatSelect(int32_t, KPLAT_FD_SET *readSet, KPLAT_FD_SET *writeSet, KPLAT_FD_SET *exceptSet,
                    const KPLAT_TIMEVAL *timeout) {
  // Room for the worst case, three full sets with no socket in common; CollectSet relies on this
  // and does no bounds check on the entries.
  SelectEntry entries[3 * KPLAT_FD_SETSIZE];
  uint32_t count = 0;
  CollectSet(readSet, entries, count, &SelectEntry::read);
  CollectSet(writeSet, entries, count, &SelectEntry::write);
  CollectSet(exceptSet, entries, count, &SelectEntry::except);
  if (count == 0) {
    KPlatSetLastError(KPLAT_WSAEINVAL);  // Windows refuses a select on no socket
    return KPLAT_SOCKET_ERROR;
  }
  pollfd fds[3 * KPLAT_FD_SETSIZE];
  for (uint32_t i = 0; i < count; ++i) {
    // poll skips negative descriptors without an error, so a bad number has to be refused here.
    fds[i].fd = Descriptor(entries[i].socket);
    if (fds[i].fd < 0) {
      KPlatSetLastError(KPLAT_WSAENOTSOCK);
      return KPLAT_SOCKET_ERROR;
    }
    fds[i].events = static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0) |
                                       (entries[i].except ? POLLPRI : 0));
    fds[i].revents = 0;
  }
  int waitMs = -1;
  if (timeout) {
    // Microseconds are rounded up so that a short wait does not become a busy loop: 1 microsecond
    // gives 1 ms, and 2 s with 500000 microseconds gives 2500 ms. A null timeout leaves -1, which
    // waits without limit.
    int64_t ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    waitMs = ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }
  int ready = poll(fds, count, waitMs);
  if (ready < 0) return FailWithErrno();
  // The sets are both input and output. They may be emptied now because the entries still hold
  // what was asked; if poll fails, the caller's sets stay as they were.
  KPlatFdZero(readSet);
  KPlatFdZero(writeSet);
  KPlatFdZero(exceptSet);
  int32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    short got = fds[i].revents;
    if (got & POLLNVAL) {
      KPlatSetLastError(KPLAT_WSAENOTSOCK);
      return KPLAT_SOCKET_ERROR;
    }
    // poll reports POLLERR even when it was not requested. A failed socket is kept out of the
    // write set, where it would look connected. If it was asked about in all three sets, it
    // appears in read and except and adds 2 to the total, which counts set memberships, not
    // sockets.
    bool failed = (got & POLLERR) != 0;
    if (entries[i].read && (got & (POLLIN | POLLHUP | POLLERR))) KPlatFdSet(entries[i].socket, readSet), ++total;
    if (entries[i].write && (got & (POLLOUT | POLLHUP)) && !failed) KPlatFdSet(entries[i].socket, writeSet), ++total;
    if (entries[i].except && (failed || (got & POLLPRI))) KPlatFdSet(entries[i].socket, exceptSet), ++total;
  }
  return total;
}

// Answers only SO_ERROR. Reading it also clears it in the kernel, so a second call reports 0
// unless a new error has occurred.
int32_t KPlatGetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, void *value, int32_t *length) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (!value || !length) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  if (level != KPLAT_SOL_SOCKET || option != KPLAT_SO_ERROR) {
    KPlatSetLastError(10042);  // WSAENOPROTOOPT
    return KPLAT_SOCKET_ERROR;
  }
  if (*length < 4) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return FailWithErrno();
  // The pending value is an errno and callers expect a Windows Sockets code; 0 maps to 0, so "no
  // error" survives the translation.
  uint32_t code = SocketErrorFromErrno(pending);
  memcpy(value, &code, 4);
  *length = 4;
  return 0;
}

int32_t KPlatSetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, const void *value, int32_t length) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (level != KPLAT_SOL_SOCKET || option != KPLAT_SO_LINGER) {
    KPlatSetLastError(10042);  // WSAENOPROTOOPT
    return KPLAT_SOCKET_ERROR;
  }
  if (!value || length < static_cast<int32_t>(sizeof(KPLAT_LINGER))) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  KPLAT_LINGER wanted;
  // Copied out because the caller's pointer is untyped and may not be aligned for the structure.
  memcpy(&wanted, value, sizeof wanted);
  linger setting = {wanted.l_onoff ? 1 : 0, wanted.l_linger};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &setting, sizeof setting) != 0) return FailWithErrno();
  return 0;
}

// A reset leaves its error pending (ECONNRESET, or EPIPE when the peer had
// already sent its FIN) and the connection closed, with the send queue
// emptied: the queue alone would read as "all delivered". So the pending
// error and the connection's state are looked at before the queue.
int32_t KPlatGetUnacknowledgedBytes(KPLAT_SOCKET socket, uint32_t *count) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (!count) {
    KPlatSetLastError(KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  // This read consumes the pending error. A repeated call on a reset connection therefore gets
  // past this check and is caught by the state check below.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return FailWithErrno();
  if (pending != 0) {
    KPlatSetLastError(SocketErrorFromErrno(pending));
    return KPLAT_SOCKET_ERROR;
  }
  tcp_info info{};
  size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return FailWithErrno();
  // A socket that was never connected is also in this state and gets the same error.
  if (info.tcpi_state == TCP_CLOSE) {
    KPlatSetLastError(KPLAT_WSAECONNRESET);
    return KPLAT_SOCKET_ERROR;
  }
  int queued = 0;
  // For TCP this counts bytes the peer has not acknowledged, including those already sent, so 0
  // means its system has received everything, not that its program has read it.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return FailWithErrno();
  *count = queued > 0 ? static_cast<uint32_t>(queued) : 0;
  return 0;
}

// May send fewer bytes than asked, notably on a non-blocking socket, so the caller must use the
// returned count and send the rest itself.
int32_t KPlatSend(KPLAT_SOCKET socket, const void *data, int32_t length, int32_t flags) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  if (length < 0 || (!data && length > 0) || flags != 0) {
    KPlatSetLastError(length < 0 || flags != 0 ? KPLAT_WSAEINVAL : KPLAT_WSAEFAULT);
    return KPLAT_SOCKET_ERROR;
  }
  for (;;) {
    ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    // A signal that arrives before any byte was taken only restarts the send; nothing is sent
    // twice.
    if (errno != EINTR) return FailWithErrno();
  }
}

int32_t KPlatCloseSocket(KPLAT_SOCKET socket) {
  int fd = Descriptor(socket);
  if (fd < 0) {
    KPlatSetLastError(KPLAT_WSAENOTSOCK);
    return KPLAT_SOCKET_ERROR;
  }
  // The descriptor is gone even when close reports EINTR, so never retry.
  if (close(fd) != 0 && errno != EINTR) return FailWithErrno();
  return 0;
}
