// The allocator's arenas and free pages.
#include "gateway/guard/memory_limits.h"

#include <malloc.h>

#include <chrono>

namespace {

constexpr int kArenas = 2;
// A hand-back walks every arena's free lists: a few milliseconds for a
// large heap, so not more often than this.
constexpr auto kReturnGap = std::chrono::seconds(5);

std::chrono::steady_clock::time_point lastReturn{};

}  // namespace

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, kArenas); }

void ReturnFreeMemory() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReturn < kReturnGap) return;
    lastReturn = now;
    malloc_trim(0);
}
