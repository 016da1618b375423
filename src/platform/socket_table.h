// The table of open stream sockets that SocketShutdownAll walks, shared by
// both backends. One lock guards the table; the backends add a socket right
// after its open or accept and remove it right before its close, so a
// shutdown never reaches a reused descriptor.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Room for every connection a host can serve at once: viewers no longer
// cost a thread each, so the table, not the threads, sets the limit. 64 KB
// in a 32-bit host.
constexpr int32_t kMaxOpenSockets = 16384;

// False when the table is full: the caller closes the socket and fails.
bool TrackSocket(Socket s);
void UntrackSocket(Socket s);

}  // namespace platform
