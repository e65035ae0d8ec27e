// Loopback.h - TCP peers on 127.0.0.1 at a port the system picks, for the
// sender's tests, on the platform's own sockets; and a record of the pieces
// the sender hands to the system's send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef intptr_t TestSocket;
const TestSocket kNoTestSocket = -1;

// A listening socket and its port; receiveBuffer (when not 0) is the
// receive buffer the accepted sockets inherit. The caller closes it.
TestSocket OpenLoopbackListener(uint16_t *port, int receiveBuffer = 0);
// The next connection, or kNoTestSocket when none comes within waitMs.
TestSocket AcceptWithin(TestSocket listener, int waitMs);
// recv: the bytes read, 0 at the peer's orderly end, -1 on failure with
// *reset telling whether the peer reset the connection.
long ReceiveSome(TestSocket socket, char *buffer, size_t size, bool *reset);
void CloseTestSocket(TestSocket socket);
// Closes with a reset instead of an orderly end.
void CloseTestSocketWithReset(TestSocket socket);

// The descriptors or handles the process holds open.
int OpenHandleCount();

// The size of every piece handed to the system's send since the last clear.
std::vector<size_t> RecordedSendPieces();
void ClearRecordedSendPieces();

// Why this platform cannot show what a test looks for, or null when it can:
// a peer's reset seen by a peer in this process as a reset, and bytes the
// local socket took but the server never acknowledged.
const char *ResetsUnseenReason();
const char *UnacknowledgedBytesUnseenReason();
