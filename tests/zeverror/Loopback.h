// Loopback.h - TCP listeners on 127.0.0.1 at a port the kernel picks, for
// the peers the sender's tests talk to.
#pragma once

#include <cstdint>

// A listening socket and its port; receiveBuffer (when not 0) is the
// receive buffer the accepted sockets inherit. The caller closes it.
int OpenLoopbackListener(uint16_t *port, int receiveBuffer = 0);
