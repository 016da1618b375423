// The drain bound that a test set, or the library's own.
#include "library/seams/drain_bound.h"

#include <atomic>

#include "library/drain_bound.h"
#include "library/lifecycle.h"

namespace {

std::atomic<uint32_t> drainBoundMs{kThreadDrainMs};

}  // namespace

uint32_t ThreadDrainBoundMs() { return drainBoundMs.load(std::memory_order_relaxed); }

void SetThreadDrainBoundForTests(uint32_t milliseconds) {
    drainBoundMs.store(milliseconds != 0 ? milliseconds : kThreadDrainMs,
                       std::memory_order_relaxed);
}
