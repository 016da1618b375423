// The channel table.
#include "buffering/channel_table.h"

#include "buffering/frame_ring.h"

ChannelTable channelTable{};

void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers) {
    ring->viewerCount.store(viewers, std::memory_order_relaxed);
    channel.viewers.store(viewers, std::memory_order_relaxed);
    channel.remoteViewers.store(ring->remoteViewers, std::memory_order_relaxed);
}

void MakeChannels() {
    for (Channel& channel : channelTable.channel) {
        channel.ring.store(nullptr, std::memory_order_relaxed);
        channel.viewers.store(0, std::memory_order_relaxed);
        channel.remoteViewers.store(0, std::memory_order_relaxed);
        platform::LockInit(&channel.attachLock);
        platform::LockInit(&channel.frameLock);
    }
    channelTable.locksMade = true;
}

void DeleteChannels() {
    if (!channelTable.locksMade) return;
    for (Channel& channel : channelTable.channel) {
        platform::LockDelete(&channel.attachLock);
        platform::LockDelete(&channel.frameLock);
    }
    channelTable.locksMade = false;
}
