// Counts the threads started through StartThread until their proc returns.
#include "platform/thread_count.h"

#include "platform/platform.h"
#include "platform/thread_starts.h"

namespace platform {

static std::atomic<int32_t> liveThreads{0};

void ThreadEntered() {
    liveThreads.fetch_add(1, std::memory_order_acq_rel);
    NoteThreadStarts(1);
}
void ThreadStartUndone() {
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    NoteThreadStarts(-1);
}
void ThreadLeft() { liveThreads.fetch_sub(1, std::memory_order_acq_rel); }
int32_t ActiveThreads() { return liveThreads.load(std::memory_order_acquire); }

}  // namespace platform
