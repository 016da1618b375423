// Sleep and the monotonic clock.
#include <errno.h>
#include <time.h>

#include "platform/platform.h"

namespace platform {

// Deadlines given to MsUntil must come from MonotonicMs, whose clock ignores changes to the system
// date.
void SleepMs(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept time in left, so the loop sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t MsUntil(uint64_t deadline) {
    const uint64_t now = MonotonicMs();
    // Checked first: the unsigned subtraction below would wrap for a past deadline.
    if (deadline <= now) return 0;
    // Capped at about 49.7 days, since a plain cast could turn 2^32 into 0.
    return deadline - now > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(deadline - now);
}

}  // namespace platform
