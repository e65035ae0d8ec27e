// KPlatSocket.h - stream sockets with the Windows Sockets 1.1 meaning: start-up,
// socket, non-blocking mode, name lookup, connect, select, getsockopt, send and
// close, with every failure reported as a Windows Sockets code (10035 for a
// call that would block, 10036 for one already in progress ...).
//
// Callers read the reason of a failed call with KPlatWSAGetLastError, never
// from errno. A send never raises SIGPIPE: a peer that has gone reports
// 10054 or 10058 instead.
#pragma once

#include <cstdint>

typedef intptr_t KPLAT_SOCKET;
#define KPLAT_INVALID_SOCKET (static_cast<KPLAT_SOCKET>(~static_cast<uintptr_t>(0)))
#define KPLAT_SOCKET_ERROR (-1)

// Windows Sockets codes the layer reports.
enum : uint32_t {
  KPLAT_WSAEINTR = 10004,
  KPLAT_WSAEBADF = 10009,
  KPLAT_WSAEACCES = 10013,
  KPLAT_WSAEFAULT = 10014,
  KPLAT_WSAEINVAL = 10022,
  KPLAT_WSAEMFILE = 10024,
  KPLAT_WSAEWOULDBLOCK = 10035,
  KPLAT_WSAEINPROGRESS = 10036,
  KPLAT_WSAEALREADY = 10037,
  KPLAT_WSAENOTSOCK = 10038,
  KPLAT_WSAEMSGSIZE = 10040,
  KPLAT_WSAEPROTONOSUPPORT = 10043,
  KPLAT_WSAEAFNOSUPPORT = 10047,
  KPLAT_WSAEADDRINUSE = 10048,
  KPLAT_WSAEADDRNOTAVAIL = 10049,
  KPLAT_WSAENETDOWN = 10050,
  KPLAT_WSAENETUNREACH = 10051,
  KPLAT_WSAECONNABORTED = 10053,
  KPLAT_WSAECONNRESET = 10054,
  KPLAT_WSAENOBUFS = 10055,
  KPLAT_WSAEISCONN = 10056,
  KPLAT_WSAENOTCONN = 10057,
  KPLAT_WSAESHUTDOWN = 10058,
  KPLAT_WSAETIMEDOUT = 10060,
  KPLAT_WSAECONNREFUSED = 10061,
  KPLAT_WSAEHOSTUNREACH = 10065,
  KPLAT_WSANOTINITIALISED = 10093,
  KPLAT_WSAHOST_NOT_FOUND = 11001,
  KPLAT_WSATRY_AGAIN = 11002,
  KPLAT_WSANO_RECOVERY = 11003,
  KPLAT_WSANO_DATA = 11004,
};

// The constants of the Windows Sockets interface.
enum : int32_t {
  KPLAT_AF_INET = 2,
  KPLAT_SOCK_STREAM = 1,
  KPLAT_SOL_SOCKET = 0xFFFF,
  KPLAT_SO_ERROR = 0x1007,
  KPLAT_SO_LINGER = 0x0080,
};

// The linger setting of SO_LINGER: on with a time of 0 makes the close an
// abort (a reset), so the peer sees the stream cut rather than ended.
struct KPLAT_LINGER {
  uint16_t l_onoff;
  uint16_t l_linger;  // seconds
};
#define KPLAT_FIONBIO 0x8004667Eu

// sockaddr_in: port and address in network byte order, 16 bytes.
struct KPLAT_SOCKADDR_IN {
  int16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  char sin_zero[8];
};

// fd_set of Windows Sockets: a count and the sockets themselves, so any
// socket value fits (no FD_SETSIZE limit on the value).
#define KPLAT_FD_SETSIZE 64
struct KPLAT_FD_SET {
  uint32_t fd_count;
  KPLAT_SOCKET fd_array[KPLAT_FD_SETSIZE];
};
void KPlatFdZero(KPLAT_FD_SET *set);
void KPlatFdSet(KPLAT_SOCKET socket, KPLAT_FD_SET *set);
int KPlatFdIsSet(KPLAT_SOCKET socket, const KPLAT_FD_SET *set);

struct KPLAT_TIMEVAL {
  int32_t tv_sec;
  int32_t tv_usec;
};

// WSADATA reduced to what callers read: the version the layer offers and the
// highest it supports (low byte major, high byte minor).
struct KPLAT_WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
};
// 0 on success, else the Windows Sockets code (WSAStartup's contract).
int32_t KPlatWSAStartup(uint16_t requestedVersion, KPLAT_WSADATA *data);
uint32_t KPlatWSAGetLastError();

KPLAT_SOCKET KPlatSocket(int32_t family, int32_t type, int32_t protocol);
// FIONBIO with a non-zero *argument sets non-blocking mode; 0 or SOCKET_ERROR.
int32_t KPlatIoctlSocket(KPLAT_SOCKET socket, uint32_t command, uint32_t *argument);
uint16_t KPlatHtons(uint16_t value);
// gethostbyname reduced to its first IPv4 address: stores it in network byte
// order and returns non-zero; 0 with the last error when the lookup fails or
// yields no IPv4 address. Blocks until the lookup ends.
int32_t KPlatGetHostByName(const char *name, uint32_t *firstAddress);
// 0 on success (also at once for a non-blocking socket), SOCKET_ERROR with
// 10035 while a non-blocking connection is under way.
int32_t KPlatConnect(KPLAT_SOCKET socket, const KPLAT_SOCKADDR_IN *address, int32_t addressLength);
// select: leaves in each set the sockets that are ready and returns their
// count, 0 on time-out, SOCKET_ERROR on failure. A null time-out waits for
// ever. A connection that failed is reported in the exception set.
int32_t KPlatSelect(int32_t ignored, KPLAT_FD_SET *readSet, KPLAT_FD_SET *writeSet, KPLAT_FD_SET *exceptSet,
                    const KPLAT_TIMEVAL *timeout);
// getsockopt; SO_ERROR at SOL_SOCKET yields the pending error as a Windows
// Sockets code (0 when none).
int32_t KPlatGetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, void *value, int32_t *length);
// setsockopt; only SO_LINGER at SOL_SOCKET (a KPLAT_LINGER) is offered.
// 0 or SOCKET_ERROR.
int32_t KPlatSetSockOpt(KPLAT_SOCKET socket, int32_t level, int32_t option, const void *value, int32_t length);
// The bytes written to a connected stream socket that the peer has not yet
// acknowledged, unsent ones included (0 once the peer's side holds every
// byte). SOCKET_ERROR with the connection's error (10054, 10058 ...) once a
// reset or another failure has ended the connection, so a count of 0 is
// never a connection that was cut. On Windows, where Winsock tells nothing of
// acknowledgements (before Windows 10 1703, and under Wine), the count is 0
// for a connection still standing: only its end by a reset or error shows.
int32_t KPlatGetUnacknowledgedBytes(KPLAT_SOCKET socket, uint32_t *count);
// Bytes accepted, or SOCKET_ERROR (10035 when the socket is full).
int32_t KPlatSend(KPLAT_SOCKET socket, const void *data, int32_t length, int32_t flags);
int32_t KPlatCloseSocket(KPLAT_SOCKET socket);
