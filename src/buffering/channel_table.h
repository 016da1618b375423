// The channels: for each, its two locks, the ring its viewers share, the
// host's lock-free copy of their count and its quality level; and the ring
// pool the rings come from. attachLock guards the ring pointer's changes,
// the attached ring's viewer counts, streamRate and writer's sequence, and
// profileIndex; frameLock guards the ring's indexes and slots (frame_ring.h).
// Lock order: attachLock, then frameLock or the pool's lock of the same
// channel; never two channels' locks at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "state/server_state.h"

struct FrameRing;
struct RingPool;

struct Channel {
    platform::Lock attachLock;
    platform::Lock frameLock;
    // Written under attachLock. The intake's first look and the status
    // exports read it without the lock, only to test it for null.
    std::atomic<FrameRing*> ring;
    // The attached ring's viewerCount, kept in step with it under
    // attachLock, so that the host can read it without that lock.
    std::atomic<uint32_t> viewers;
    // How many of them are remote (relay viewers included), kept alike.
    std::atomic<uint32_t> remoteViewers;
    int32_t profileIndex GUARDED_BY(attachLock);  // the level, 0 to 4
    // Its copy, kept in step under attachLock: a sender reads it without the
    // lock to skip a step that could not change the level.
    std::atomic<int32_t> levelCopy;
    // Frames stored so far, counted by the intake after each store, and the
    // poller of the thread that sends them, which the intake wakes then.
    std::atomic<uint32_t> framesStored;
    std::atomic<platform::Poller> storedWake;
};

// After a frame was stored: counts it and wakes the channel's sender.
inline void NoticeStored(Channel& channel) {
    channel.framesStored.fetch_add(1, std::memory_order_seq_cst);
    const platform::Poller wake = channel.storedWake.load(std::memory_order_acquire);
    if (wake != platform::kInvalidPoller) platform::PollerWake(wake);
}

struct ChannelTable {
    std::atomic<RingPool*> ringPool;  // written by InitMobileDll and DestroyMobileDll only
    Channel channel[kMaxChannels];
    bool locksMade;  // InitMobileDll made the locks, DestroyMobileDll deletes them
};

extern ChannelTable channelTable;

// channel must be 0 to 63.
inline Channel& ChannelAt(int32_t channel) { return channelTable.channel[channel]; }
inline int32_t ChannelNumber(const Channel& channel) {
    return static_cast<int32_t>(&channel - channelTable.channel);
}

// The ring the channel holds now.
inline FrameRing* AttachedRing(const Channel& channel) REQUIRES(channel.attachLock) {
    return channel.ring.load(std::memory_order_relaxed);
}

// The one way to change an attached ring's viewerCount: it keeps viewers
// and remoteViewers, the copies that the host reads without a lock, in step,
// so the ring's remoteViewers must be set first. ring is the channel's
// attached ring.
void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers)
    REQUIRES(channel.attachLock);

// Makes every channel's locks with no ring attached, and deletes them
// again. Called by InitMobileDll and DestroyMobileDll only, with no other
// library thread running.
void MakeChannels();
void DeleteChannels();
