// Sends cut to a test's limit, as a send cut short by its time-out is.
#include "platform/send_size.h"

#include <algorithm>
#include <atomic>

#include "platform/test_seams.h"

namespace platform {

namespace {

std::atomic<int32_t> sendLimit{0};

}  // namespace

int32_t SendSize(int32_t size) {
    const int32_t limit = sendLimit.load(std::memory_order_relaxed);
    return limit > 0 ? std::min(size, limit) : size;
}

void SocketSendLimit(int32_t bytes) { sendLimit.store(bytes, std::memory_order_relaxed); }

}  // namespace platform
