// Sleep and the monotonic clock.
#include "platform/win32/native.h"

namespace platform {

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

// GetTickCount64 does not wrap after 49 days as GetTickCount does.
uint64_t MonotonicMs() { return GetTickCount64(); }

}  // namespace platform
