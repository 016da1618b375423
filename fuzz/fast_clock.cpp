// The fuzz build's clock: pauses pass at once (a session's 200 ms and 20 ms
// pauses would otherwise cap the executions at a few per second) and move a
// virtual clock on instead. A target may ask for the server to stop after a
// number of pauses, which bounds a session that would otherwise wait for its
// idle limit.
#include <time.h>

#include <atomic>

#include "fast_clock.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "platform/platform.h"

namespace {

std::atomic<uint64_t> skipped{0};
std::atomic<int64_t> pausesLeft{-1};

}  // namespace

void StopServerAfterPauses(int64_t pauses) { pausesLeft.store(pauses); }

namespace platform {

void SleepMs(uint32_t milliseconds) {
    skipped.fetch_add(milliseconds, std::memory_order_relaxed);
    if (pausesLeft.load(std::memory_order_relaxed) >= 0 && pausesLeft.fetch_sub(1) <= 0) {
        serverState.serverRunning.store(0, std::memory_order_relaxed);
    }
}

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u + skipped.load(std::memory_order_relaxed);
}

}  // namespace platform
