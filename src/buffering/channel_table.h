// The channels: for each, its attachLock, the ring its viewers share, the
// host's lock-free copy of their count and its quality level; and the ring
// pool the rings come from. attachLock guards the ring pointer's changes,
// the attached ring's viewer counts, streamRate and writer's sequence, and
// profileIndex; the ring's own frameLock guards its indexes and slots
// (frame_ring.h). Lock order: attachLock, then the attached ring's frameLock
// or the pool's lock; never two channels' locks at once.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

#include "platform/platform.h"
#include "state/server_state.h"

struct FrameRing;
struct RingPool;

struct Channel {
    platform::Lock attachLock;
    // Written under attachLock. The intake's first look and the status
    // exports read it without the lock, only to test it for null.
    std::atomic<FrameRing*> ring;
    // The attached ring's viewerCount (low half) and how many of them are
    // remote (high half, relay viewers included), kept in step with the ring
    // under attachLock as one value, so that the host reads both without
    // that lock and never one without the other.
    std::atomic<uint64_t> viewerCounts;
    int32_t profileIndex GUARDED_BY(attachLock);  // the level, 0 to 4
    // Its copy, kept in step under attachLock: a sender reads it without the
    // lock to skip a step that could not change the level.
    std::atomic<int32_t> levelCopy;
    // Frames stored so far, counted by the intake after each store, and the
    // threads that send them (bit i: storedWakes[i] of the table), which the
    // intake wakes then.
    std::atomic<uint32_t> framesStored;
    std::atomic<uint32_t> wakeSenders;
};

struct ViewerCounts {
    uint32_t all;
    uint32_t remote;
};
inline ViewerCounts ChannelViewerCounts(const Channel& channel) {
    const uint64_t both = channel.viewerCounts.load(std::memory_order_relaxed);
    return ViewerCounts{static_cast<uint32_t>(both), static_cast<uint32_t>(both >> 32)};
}
inline void SetViewerCounts(Channel& channel, uint32_t all, uint32_t remote) {
    channel.viewerCounts.store(static_cast<uint64_t>(remote) << 32 | all,
                               std::memory_order_relaxed);
}

// The most threads that send stored frames.
constexpr int32_t kMaxStoredWakes = 8;

struct ChannelTable {
    std::atomic<RingPool*> ringPool;  // written by InitMobileDll and DestroyMobileDll only
    Channel channel[kMaxChannels];
    bool locksMade;  // InitMobileDll made the locks, DestroyMobileDll deletes them
    // The pollers of the threads that send stored frames, set while they run.
    std::atomic<platform::Poller> storedWakes[kMaxStoredWakes];
};

extern ChannelTable channelTable;

// After a frame was stored: counts it and wakes the threads that send the
// channel's frames.
inline void NoticeStored(Channel& channel) {
    channel.framesStored.fetch_add(1, std::memory_order_seq_cst);
    for (uint32_t mask = channel.wakeSenders.load(std::memory_order_acquire); mask != 0;
         mask &= mask - 1) {
        const platform::Poller wake =
            channelTable.storedWakes[std::countr_zero(mask)].load(std::memory_order_acquire);
        if (wake != platform::kInvalidPoller) platform::PollerWake(wake);
    }
}

// channel must be 0 to 63.
inline Channel& ChannelAt(int32_t channel) { return channelTable.channel[channel]; }
inline int32_t ChannelNumber(const Channel& channel) {
    return static_cast<int32_t>(&channel - channelTable.channel);
}

// The ring the channel holds now.
inline FrameRing* AttachedRing(const Channel& channel) REQUIRES(channel.attachLock) {
    return channel.ring.load(std::memory_order_relaxed);
}

// The one way to change an attached ring's viewerCount: it keeps
// viewerCounts, the copy that the host reads without a lock, in step, so the
// ring's remoteViewers must be set first. ring is the channel's
// attached ring.
void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers)
    REQUIRES(channel.attachLock);

// Makes every channel's lock with no ring attached, and deletes them
// again. Called by InitMobileDll and DestroyMobileDll only, with no other
// library thread running.
void MakeChannels();
void DeleteChannels();
