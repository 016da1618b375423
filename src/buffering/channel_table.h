// The channels: for each, its attachLock, the ring its viewers share, what
// goes with the attached ring (its viewer counts, stream rate and writer's
// sequence), the host's lock-free copy of the counts and its quality level;
// and the ring pool the rings come from. attachLock guards the ring
// pointer's changes and every field marked with it; the ring's own frameLock
// guards its indexes and slots (frame_ring.h). The lock order is written
// once, in platform/thread_annotations.h.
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
    // The attached ring's, kept here since a ring moves between channels
    // through the pool while this lock stays the channel's: the viewers by
    // kind, the rate of the profile in force (stamped into every frame's
    // header, GetRate's answer) and the sequence number of the last frame
    // stored. A ring attached anew starts with no viewer and rate 0; the
    // sequence goes on from the channel's last.
    uint32_t remoteViewers GUARDED_BY(attachLock);  // relay viewers included
    uint32_t localViewers GUARDED_BY(attachLock);
    uint32_t streamRate GUARDED_BY(attachLock);
    uint32_t sequence GUARDED_BY(attachLock);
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
// channel's remoteViewers must be set first. ring is the channel's
// attached ring.
void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers)
    REQUIRES(channel.attachLock);

// For the channel's first viewer: a ring from the pool, attached, with no
// viewer counted and rate 0. Null, with nothing attached, when the pool has
// none to give (or there is no pool).
FrameRing* AttachRing(Channel& channel) REQUIRES(channel.attachLock);
// The channel's last viewer has left, or the library stops: the attached
// ring goes back to the pool, and what went with it starts afresh.
void DetachRing(Channel& channel) REQUIRES(channel.attachLock);

// Makes every channel's lock with no ring attached, and deletes them
// again. Called by InitMobileDll and DestroyMobileDll only, with no other
// library thread running.
void MakeChannels();
void DeleteChannels();
