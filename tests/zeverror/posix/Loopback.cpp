// Loopback.cpp - the tests' loopback peers on BSD sockets. The test binary's
// own send() stands in front of the C library's to record the size of every
// piece the sender hands to the kernel.
#include "Loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Provides the peer side of the sender's tests: a test opens a listener, accepts the sender's
// connection, reads from it and closes it, either in order or with a reset. Meanwhile the replaced
// send() notes piece sizes in a list guarded by this mutex, since sending and checking may happen
// on different threads.
std::mutex g_piecesMutex;
std::vector<size_t> g_pieces;
}  // namespace

extern "C" ssize_t send(int fd, const void *data, size_t length, int flags) {
  {
    // The inner block releases the lock before the system call, so a send that blocks does not
    // hold up readers of the list.
    std::lock_guard<std::mutex> guard(g_piecesMutex);
    // Records the length asked for, even if the kernel takes less or fails.
    g_pieces.push_back(length);
  }
  // Calling send() here would recurse; sendto without an address does the same work.
  return syscall(SYS_sendto, fd, data, length, flags, nullptr, 0);
}

std::vector<size_t> RecordedSendPieces() {
  std::lock_guard<std::mutex> guard(g_piecesMutex);
  return g_pieces;
}

void ClearRecordedSendPieces() {
  std::lock_guard<std::mutex> guard(g_piecesMutex);
  g_pieces.clear();
}

TestSocket OpenLoopbackListener(uint16_t *port, int receiveBuffer) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

TestSocket AcceptWithin(TestSocket listener, int waitMs) {
  pollfd waiting = {static_cast<int>(listener), POLLIN, 0};
  // A timeout gives 0 and an error -1, and both count as no connection.
  if (poll(&waiting, 1, waitMs) != 1) return kNoTestSocket;
  int connection = accept(static_cast<int>(listener), nullptr, nullptr);
  return connection < 0 ? kNoTestSocket : connection;
}

long ReceiveSome(TestSocket socket, char *buffer, size_t size, bool *reset) {
  ssize_t got = recv(static_cast<int>(socket), buffer, size, 0);
  *reset = got < 0 && errno == ECONNRESET;
  return static_cast<long>(got);
}

void CloseTestSocket(TestSocket socket) { close(static_cast<int>(socket)); }

void CloseTestSocketWithReset(TestSocket socket) {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  linger abort = {1, 0};
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(static_cast<int>(socket));
}

int OpenHandleCount() {
  int count = 0;
  // The folder stream holds a descriptor itself and is counted too, so compare two counts.
  DIR *folder = opendir("/proc/self/fd");
  while (dirent *entry = readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  closedir(folder);
  return count;
}

const char *ResetsUnseenReason() { return nullptr; }
const char *UnacknowledgedBytesUnseenReason() { return nullptr; }
