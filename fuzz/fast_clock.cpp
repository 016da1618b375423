// The fuzz build's clock: pauses and timer waits pass at once (a session's
// 200 ms pauses and the senders' 20 ms pass clock would otherwise cap the
// executions at a few per second) and move a virtual clock on instead. A
// target may ask for the server to stop once the clock has moved on by a
// number of passes, which bounds a session that would otherwise wait for
// its idle limit, and may hold the clock to the real one for a while.
#include <time.h>

#include <atomic>

#include "fast_clock.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kPassMs = 20;

std::atomic<uint64_t> skipped{0};
std::atomic<int64_t> budgetMs{-1};
std::atomic<bool> held{false};

uint64_t RealMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Moves the virtual clock on; once the budget is spent the server stops.
void Skip(uint64_t milliseconds) {
    skipped.fetch_add(milliseconds, std::memory_order_relaxed);
    const int64_t step = static_cast<int64_t>(milliseconds);
    if (budgetMs.load(std::memory_order_relaxed) >= 0 && budgetMs.fetch_sub(step) <= step) {
        serverState.serverRunning.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

void StopServerAfterPasses(int64_t passes) { budgetMs.store(passes < 0 ? -1 : passes * kPassMs); }

// A sender that began a timer wait while held waits in real time: let go,
// it is woken to take its timers on the fast clock again.
void HoldClock(bool hold) {
    held.store(hold, std::memory_order_seq_cst);
    if (hold) return;
    for (std::atomic<platform::Poller>& wake : channelTable.storedWakes) {
        const platform::Poller poller = wake.load(std::memory_order_acquire);
        if (poller != platform::kInvalidPoller) platform::PollerWake(poller);
    }
}

namespace platform {

void SleepMs(uint32_t milliseconds) {
    if (!held.load(std::memory_order_seq_cst)) {
        Skip(milliseconds);
        return;
    }
    const timespec pause{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

uint64_t MonotonicMs() { return RealMs() + skipped.load(std::memory_order_relaxed); }

// The timer is due at once: the clock jumps to it, unless held.
uint32_t MsUntil(uint64_t deadline) {
    const uint64_t now = MonotonicMs();
    if (deadline <= now) return 0;
    if (held.load(std::memory_order_seq_cst)) {
        return deadline - now > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(deadline - now);
    }
    Skip(deadline - now);
    return 0;
}

}  // namespace platform
