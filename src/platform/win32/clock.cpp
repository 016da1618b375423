// Sleep and the monotonic clock.
#include "platform/win32/native.h"

namespace platform {

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

// The performance counter, rather than the tick count and its 10-16 ms
// steps; it never fails on Windows XP and later.
uint64_t MonotonicMs() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

uint32_t MsUntil(uint64_t deadline) {
    const uint64_t now = MonotonicMs();
    if (deadline <= now) return 0;
    return deadline - now > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(deadline - now);
}

}  // namespace platform
