// The frame intake's counts per channel, for Mobile_GetChannelStats: written
// by MobilePutSubFrame on the host's threads, read by anyone, no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/server_state.h"

// A line of its own per channel: the host's encoder threads of different
// channels never share one.
struct alignas(64) IntakeCounters {
    std::atomic<uint64_t> framesStored;
    std::atomic<uint64_t> framesDropped;  // no phone watched
    std::atomic<uint64_t> framesRefused;
    std::atomic<uint64_t> keyFrameRequests;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters never take a lock");

extern IntakeCounters intakeCounters[kChannelTableSize];

// Adds one to a channel's counter; channels without a table entry count
// nothing.
inline void CountIntake(int32_t channel, std::atomic<uint64_t> IntakeCounters::*counter) {
    if (HasChannelEntry(channel)) {
        (intakeCounters[channel].*counter).fetch_add(1, std::memory_order_relaxed);
    }
}

// InitMobileDll starts the counts afresh.
void ResetIntakeCounters();
