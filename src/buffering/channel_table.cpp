// The channel table.
#include "buffering/channel_table.h"

#include "buffering/frame_ring.h"
#include "buffering/ring_pool.h"

// Defines the zero-initialised channel table, makes and deletes its locks, and stores viewer
// changes in ring and channel.
ChannelTable channelTable{};

namespace {

// What goes with an attached ring, as a ring starts with it.
void ForgetRingState(Channel& channel) REQUIRES(channel.attachLock) {
    channel.remoteViewers = 0;
    channel.localViewers = 0;
    channel.streamRate = 0;
}

}  // namespace

void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers) {
    ring->viewerCount.store(viewers, std::memory_order_relaxed);
    SetViewerCounts(channel, viewers, channel.remoteViewers);
}

FrameRing* AttachRing(Channel& channel) {
    RingPool* pool = channelTable.ringPool.load(std::memory_order_acquire);
    FrameRing* ring = pool != nullptr ? AcquireRing(pool) : nullptr;
    if (ring == nullptr) return nullptr;
    ForgetRingState(channel);
    channel.ring.store(ring, std::memory_order_relaxed);
    return ring;
}

void DetachRing(Channel& channel) {
    FrameRing* ring = AttachedRing(channel);
    RingPool* pool = channelTable.ringPool.load(std::memory_order_acquire);
    if (ring == nullptr || pool == nullptr) return;
    channel.ring.store(nullptr, std::memory_order_relaxed);
    ForgetRingState(channel);
    ReleaseRing(pool, ring);
}

void MakeChannels() {
    for (Channel& channel : channelTable.channel) {
        platform::LockInit(&channel.attachLock);
        platform::LockGuard hold(&channel.attachLock);
        channel.ring.store(nullptr, std::memory_order_relaxed);
        SetViewerCounts(channel, 0, 0);
        ForgetRingState(channel);
        channel.sequence = 0;
    }
    channelTable.locksMade = true;
}

void DeleteChannels() {
    // A repeated call, or one before MakeChannels, must not delete locks that don't exist.
    if (!channelTable.locksMade) return;
    for (Channel& channel : channelTable.channel) {
        platform::LockDelete(&channel.attachLock);
    }
    channelTable.locksMade = false;
}
