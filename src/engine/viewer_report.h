// What the library reports about its viewers: the per-channel counts of
// frames and bytes sent, frames lost and viewers detached, read by
// Mobile_GetChannelStats without a lock, and the line of a session's end.
// Written by whichever thread serves the viewer; no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/server_state.h"

struct alignas(64) ViewerCounters {
    std::atomic<uint64_t> framesSent;
    std::atomic<uint64_t> bytesSent;
    std::atomic<uint64_t> framesLost;       // skipped for viewers that fell behind
    std::atomic<uint64_t> viewersDetached;  // no progress for 5 s
    std::atomic<uint64_t> keyFrameRequests;
};

extern ViewerCounters viewerCounters[kChannelTableSize];

// Adds to a channel's counter; channels without a table entry count nothing.
inline void CountViewer(int32_t channel, std::atomic<uint64_t> ViewerCounters::*counter,
                        uint64_t amount = 1) {
    if (HasChannelEntry(channel)) {
        (viewerCounters[channel].*counter).fetch_add(amount, std::memory_order_relaxed);
    }
}

// InitMobileDll starts the counts afresh.
void ResetViewerCounters();

// Why a session ended.
enum class SessionEnd : uint8_t {
    kPhoneClosed,   // the phone closed or reset the connection
    kNoProgress,    // nothing could be sent for 5 s
    kIdleLimit,     // no frame to send for the idle limit
    kChangeChannel, // the phone asked for another channel
    kNoRing,        // the pool had no ring for the channel
    kShutdown,      // the library stopped
    kNoThread,      // no thread could be had for the host's work
};

// The session-end line: channel, the phone's address and port, the reason.
// A no-progress end also counts as a viewer detached.
void ReportSessionEnd(int32_t channel, uint32_t address, uint16_t port, bool relay,
                      SessionEnd reason);
