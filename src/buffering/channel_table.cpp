// The channel table.
#include "buffering/channel_table.h"

#include "buffering/frame_ring.h"

// Defines the zero-initialised channel table, makes and deletes its locks, and stores viewer
// changes in ring and channel.
ChannelTable channelTable{};

void SetChannelViewers(Channel& channel, FrameRing* ring, uint32_t viewers) {
    ring->viewerCount.store(viewers, std::memory_order_relaxed);
    // With 3 viewers, 1 of them remote, the packed value becomes 0x100000003.
    SetViewerCounts(channel, viewers, ring->remoteViewers);
}

void MakeChannels() {
    for (Channel& channel : channelTable.channel) {
        channel.ring.store(nullptr, std::memory_order_relaxed);
        SetViewerCounts(channel, 0, 0);
        platform::LockInit(&channel.attachLock);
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
