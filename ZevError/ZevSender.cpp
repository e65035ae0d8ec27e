// ZevSender.cpp - streams the report text to the error server over one
// non-blocking TCP connection, driven by the Send command and by the message
// loop's poll, so the window never waits on the network (except for the host
// name lookup, which blocks).
//
// The stream is the report's bytes and nothing else. "Send successful" waits
// until the peer has acknowledged every byte and no reset has come back: the
// local socket taking the last byte says nothing about the server. Then an
// orderly close marks the end of the report. A send abandoned with the window
// ends with a reset instead, so a server never takes a cut report for a whole
// one. Every state change shows on the status line and in the two buttons.
#include "ZevError.h"
#include "ZevWindow.h"

#include "KPlatBase.h"
#include "KPlatSocket.h"

#ifndef ZEVERROR_SERVER_HOST
#define ZEVERROR_SERVER_HOST "localhost"
#endif
#ifndef ZEVERROR_SERVER_PORT
#define ZEVERROR_SERVER_PORT 8086
#endif

const char ServerHost[] = ZEVERROR_SERVER_HOST;

// The port sits behind a marker in the program's data and is read through
// a volatile access, never folded into the code: a test makes a copy of the
// program that sends to a port of its own choosing by rewriting these two
// bytes, and checks that the program as built says 8086.
struct ZevPortRecord {
  char marker[24];
  uint16_t port;  // little-endian on every platform we build for
};
extern const volatile ZevPortRecord ZevServerPortRecord;
const volatile ZevPortRecord ZevServerPortRecord = {"ZevError server port:", ZEVERROR_SERVER_PORT};

uint16_t ZevServerPort() { return ZevServerPortRecord.port; }

uint32_t SendState = SEND_IDLE;

enum : uint32_t { kZevPieceSize = 1024, kZevStateTextSize = 256 };

static KPLAT_SOCKET g_socket = KPLAT_INVALID_SOCKET;
// The next byte to write, as an offset into ReportText: the text block is
// replaced on every press of Send, an offset never dangles.
static uint32_t g_sendCursor;

static bool SocketIsOpen() { return g_socket >= 0; }

bool ZevSenderHasSocket() { return SocketIsOpen(); }

void SetSendState(uint32_t state) {
  char status[kZevStateTextSize];
  char cancel[kZevStateTextSize];
  uint32_t statusId = IDS_ERROR_SENDING;
  SendState = state;
  switch (state) {
  case SEND_IDLE: statusId = IDS_PRESS_SEND; break;
  case SEND_CONNECTING:
    ZevWndEnableSend(false);
    statusId = IDS_CONNECTING;
    break;
  case SEND_SENDING: statusId = IDS_SENDING; break;
  case SEND_SUCCEEDED:
  case SEND_CLOSED:
    KPlatLoadString(IDS_DONE, cancel, sizeof cancel);
    ZevWndSetCancelText(cancel);
    statusId = IDS_SEND_SUCCESSFUL;
    break;
  case SEND_CONNECT_FAILED:
    ZevWndEnableSend(true);
    statusId = IDS_CANT_CONNECT;
    break;
  case SEND_FAILED:
    ZevWndEnableSend(true);
    statusId = IDS_ERROR_SENDING;
    break;
  default: break;
  }
  KPlatLoadString(statusId, status, sizeof status);
  ZevWndSetStatusText(status);
}

static void DropSocket() {
  KPlatCloseSocket(g_socket);
  g_socket = KPLAT_INVALID_SOCKET;
}

static void CloseConnection() {
  DropSocket();
  SetSendState(SEND_CLOSED);
}

// The first IPv4 address of the host in network byte order; 0 when the
// lookup fails (so 0.0.0.0 counts as a failed lookup too).
static uint32_t ResolveServer(const char *host) {
  uint32_t address = 0;
  if (!KPlatGetHostByName(host, &address)) return 0;
  return address;
}

static void FailSending() {
  CloseConnection();
  SetSendState(SEND_FAILED);
}

// Every byte written: success once the peer holds them all, a failure once
// a reset or error has ended the connection; otherwise the next pass of the
// loop looks again.
static void CheckDelivered() {
  uint32_t unacknowledged = 0;
  if (KPlatGetUnacknowledgedBytes(g_socket, &unacknowledged) == KPLAT_SOCKET_ERROR) {
    FailSending();
    return;
  }
  if (unacknowledged != 0) return;
  SetSendState(SEND_SUCCEEDED);
  CloseConnection();
}

static void SendPending() {
  if (!SocketIsOpen()) return;
  while (g_sendCursor < ReportLength) {
    uint32_t left = ReportLength - g_sendCursor;
    int32_t piece = static_cast<int32_t>(left < kZevPieceSize ? left : kZevPieceSize);
    int32_t sent = KPlatSend(g_socket, ReportText + g_sendCursor, piece, 0);
    if (sent == KPLAT_SOCKET_ERROR) {
      if (KPlatWSAGetLastError() == KPLAT_WSAEWOULDBLOCK) return;  // full: the next poll goes on
      FailSending();
      return;
    }
    if (sent > 0) g_sendCursor += static_cast<uint32_t>(sent);
  }
  CheckDelivered();
}

static bool StillConnecting(uint32_t code) {
  return code == KPLAT_WSAEWOULDBLOCK || code == KPLAT_WSAEINPROGRESS;
}

static void CheckConnection() {
  KPLAT_FD_SET writeSet, exceptSet;
  KPlatFdZero(&writeSet);
  KPlatFdZero(&exceptSet);
  KPlatFdSet(g_socket, &writeSet);
  KPlatFdSet(g_socket, &exceptSet);
  KPLAT_TIMEVAL immediately = {0, 0};
  KPlatSelect(static_cast<int32_t>(g_socket + 1), nullptr, &writeSet, &exceptSet, &immediately);
  if (!KPlatFdIsSet(g_socket, &writeSet) && !KPlatFdIsSet(g_socket, &exceptSet)) return;
  uint32_t pending = 0;
  int32_t length = 4;
  if (KPlatGetSockOpt(g_socket, KPLAT_SOL_SOCKET, KPLAT_SO_ERROR, &pending, &length) == KPLAT_SOCKET_ERROR) {
    if (StillConnecting(KPlatWSAGetLastError())) return;
    pending = KPlatWSAGetLastError();
  }
  if (pending == 0) {
    SetSendState(SEND_SENDING);
    g_sendCursor = 0;
    SendPending();
    return;
  }
  if (StillConnecting(pending)) return;
  CloseConnection();
  SetSendState(SEND_CONNECT_FAILED);
}

static bool SocketsUsable() {
  KPLAT_WSADATA data{};
  if (KPlatWSAStartup(0x0202, &data) != 0) return false;
  uint32_t major = data.wVersion & 0xFFu;
  uint32_t minor = data.wVersion >> 8;
  return !(major == 0 || (major == 1 && minor == 0));
}

// A press in state 6 starts a new attempt as in state 5: the user sees Send
// enabled again after an error and expects it to try once more.
static bool SendMayStart() {
  return SendState == SEND_IDLE || SendState == SEND_CONNECT_FAILED || SendState == SEND_FAILED;
}

void StartSendTo(const char *host, uint16_t port) {
  if (!SendMayStart() || !SocketsUsable()) return;
  g_socket = KPlatSocket(KPLAT_AF_INET, KPLAT_SOCK_STREAM, 0);
  if (!SocketIsOpen()) return;
  uint32_t nonBlocking = 1;
  KPlatIoctlSocket(g_socket, KPLAT_FIONBIO, &nonBlocking);
  KPLAT_SOCKADDR_IN address{};
  address.sin_family = KPLAT_AF_INET;
  address.sin_port = KPlatHtons(port);
  address.sin_addr = ResolveServer(host);
  if (address.sin_addr == 0) {
    SetSendState(SEND_CONNECT_FAILED);
    DropSocket();
    return;
  }
  SetSendState(SEND_CONNECTING);
  if (KPlatConnect(g_socket, &address, sizeof address) == 0) {
    CheckConnection();
    return;
  }
  if (KPlatWSAGetLastError() == KPLAT_WSAEWOULDBLOCK) return;
  SetSendState(SEND_CONNECT_FAILED);
  DropSocket();
}

void StartSend() { StartSendTo(ServerHost, ZevServerPort()); }

void PollSender() {
  if (SendState == SEND_IDLE || !SocketIsOpen()) return;
  if (SendState == SEND_CONNECTING) CheckConnection();
  else if (SendState == SEND_SENDING) SendPending();
}

void AbortSend() {
  if (!SocketIsOpen() || (SendState != SEND_CONNECTING && SendState != SEND_SENDING)) return;
  KPLAT_LINGER abort = {1, 0};
  KPlatSetSockOpt(g_socket, KPLAT_SOL_SOCKET, KPLAT_SO_LINGER, &abort, sizeof abort);
  DropSocket();
}

void ZevSendCommand() {
  PrependDescription();
  StartSend();
}
