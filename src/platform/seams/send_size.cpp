// Sends cut to a test's limit, as a send cut short by its time-out is, and
// sends on one port that find the socket full.
#include "platform/send_size.h"

#include <algorithm>
#include <atomic>

#include "platform/test_seams.h"

namespace platform {

namespace {

std::atomic<int32_t> sendLimit{0};
std::atomic<uint16_t> fullPort{0};

}  // namespace

int32_t SendSize(int32_t size) {
    const int32_t limit = sendLimit.load(std::memory_order_relaxed);
    return limit > 0 ? std::min(size, limit) : size;
}

void SocketSendLimit(int32_t bytes) { sendLimit.store(bytes, std::memory_order_relaxed); }

bool SendRefused(Socket s) {
    const uint16_t port = fullPort.load(std::memory_order_relaxed);
    return port != 0 && SocketLocalPort(s) == port;
}

void SocketSendsFullOnPort(uint16_t port) { fullPort.store(port, std::memory_order_relaxed); }

}  // namespace platform
