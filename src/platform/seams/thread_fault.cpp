// Thread starts that fail on demand, as they do when the process runs out of
// address space or the system out of threads.
#include "platform/thread_fault.h"

#include <atomic>

#include "platform/test_seams.h"

namespace platform {

namespace {

std::atomic<int32_t> refusedStarts{0};
std::atomic<int32_t> startsBeforeRefusal{0};

}  // namespace

bool ThreadStartRefused() {
    if (startsBeforeRefusal.load(std::memory_order_relaxed) > 0 &&
        startsBeforeRefusal.fetch_sub(1, std::memory_order_relaxed) > 0) {
        return false;
    }
    int32_t left = refusedStarts.load(std::memory_order_relaxed);
    while (left > 0) {
        if (refusedStarts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return left < 0;
}

void RefuseThreadStarts(int32_t count, int32_t after) {
    startsBeforeRefusal.store(after, std::memory_order_relaxed);
    refusedStarts.store(count, std::memory_order_relaxed);
}

}  // namespace platform
