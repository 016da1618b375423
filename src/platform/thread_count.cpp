// Counts the threads started through StartThread until their proc returns.
#include "platform/thread_count.h"

#include "platform/platform.h"

namespace platform {

static std::atomic<int32_t> liveThreads{0};
static std::atomic<uint64_t> startedThreads{0};

void ThreadEntered() {
    liveThreads.fetch_add(1, std::memory_order_acq_rel);
    startedThreads.fetch_add(1, std::memory_order_relaxed);
}
void ThreadStartUndone() {
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    startedThreads.fetch_sub(1, std::memory_order_relaxed);
}
void ThreadLeft() { liveThreads.fetch_sub(1, std::memory_order_acq_rel); }
int32_t ActiveThreads() { return liveThreads.load(std::memory_order_acquire); }
uint64_t ThreadsStarted() { return startedThreads.load(std::memory_order_relaxed); }

}  // namespace platform
