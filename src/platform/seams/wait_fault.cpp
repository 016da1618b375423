// Waits that fail on one port, as a listening socket's wait fails when the
// system takes the socket away.
#include "platform/wait_fault.h"

#include <atomic>

#include "platform/test_seams.h"

namespace platform {

namespace {

std::atomic<uint16_t> failingWaitPort{0};

}  // namespace

bool WaitFaulted(Socket s) {
    const uint16_t port = failingWaitPort.load(std::memory_order_relaxed);
    return port != 0 && SocketLocalPort(s) == port;
}

void SocketWaitFailsOnPort(uint16_t port) {
    failingWaitPort.store(port, std::memory_order_relaxed);
}

}  // namespace platform
