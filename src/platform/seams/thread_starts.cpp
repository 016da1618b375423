// The count of thread starts, for the tests and the benchmarks that tell
// how many threads the library starts.
#include "platform/thread_starts.h"

#include <atomic>

#include "platform/test_seams.h"

namespace platform {

namespace {

std::atomic<uint64_t> startedThreads{0};

}  // namespace

void NoteThreadStarts(int32_t change) {
    startedThreads.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(change)),
                             std::memory_order_relaxed);
}

uint64_t ThreadsStarted() { return startedThreads.load(std::memory_order_relaxed); }

}  // namespace platform
