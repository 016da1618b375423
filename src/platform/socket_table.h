// The table of open stream sockets that SocketShutdownAll walks, shared by
// both backends. One lock guards the table; the backends add a socket right
// after its open or accept and remove it right before its close, so a
// shutdown never reaches a reused descriptor.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Room for every connection a host can serve at once; the 32-bit host runs
// out of thread stacks long before.
constexpr int32_t kMaxOpenSockets = 4096;

// False when the table is full: the caller closes the socket and fails.
bool TrackSocket(Socket s);
void UntrackSocket(Socket s);

}  // namespace platform
