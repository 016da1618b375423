// The process-wide state of the library. Each member's guard is written
// beside it, as GUARDED_BY where a single lock guards it; members marked
// "unlocked" are atomics read and written with single loads and stores.
//
// Lock order: a thread holds at most one channel's attachLock, and takes that
// channel's frameLock, or the ring pool's lock, only inside it. verifyLock
// and relayQueueLock are each taken alone. relayWorkers and relayWorkerCount
// change together, as one step, under relaySlotLock, which is taken alone.
// No lock is held while sending or receiving.
#pragma once

#include <atomic>
#include <cstdint>

#include "mobilestream.h"
#include "platform/platform.h"

struct FrameRing;
struct RingPool;

constexpr int32_t kMaxChannels = 64;       // rings and locks
constexpr int32_t kChannelTableSize = 36;  // picture sizes, levels, PC flags
constexpr int32_t kProfileRows = 10;
constexpr int32_t kPendingRelays = 3;
constexpr int32_t kRelayWorkers = 16;
constexpr uint32_t kDefaultPictureWidth = 352;
constexpr uint32_t kDefaultPictureHeight = 288;
constexpr uint32_t kDefaultListenPort = 8800;

struct QualityProfile {
    uint32_t rate;
    uint32_t value2;
    uint32_t value3;
    uint32_t value4;
};

struct RelayWorkerSlot {
    uint32_t inUse;
    RelayRequest record;
};
static_assert(sizeof(RelayWorkerSlot) == 88, "a worker slot is 88 bytes");

struct ServerState {
    std::atomic<int32_t> channelCount;   // unlocked
    std::atomic<int32_t> serverRunning;  // unlocked; 0 or 1
    // StopServer calls so far, so that a listener still setting up when the
    // server is stopped does not start serving afterwards.
    std::atomic<uint32_t> stopCount;
    // Host calls inside MobilePutSubFrame now; DestroyMobileDll waits for
    // them to leave before it frees what they may use.
    std::atomic<int32_t> intakeCalls;
    std::atomic<RingPool*> ringPool;     // written by Init/Destroy only
    std::atomic<FrameRing*> channelRings[kMaxChannels];  // written under attachLock
    // The attached ring's viewerCount, kept in step with it under attachLock,
    // so that the host can read it without that lock.
    std::atomic<uint32_t> channelViewers[kMaxChannels];
    platform::Lock attachLock[kMaxChannels];
    platform::Lock frameLock[kMaxChannels];
    platform::Lock verifyLock;
    platform::Lock relayQueueLock;
    std::atomic<uint32_t> pictureWidth[kChannelTableSize];   // unlocked
    std::atomic<uint32_t> pictureHeight[kChannelTableSize];  // unlocked
    std::atomic<int32_t> pcSubStreamConnect[kChannelTableSize];  // unlocked
    int32_t profileIndex[kChannelTableSize];  // attachLock of the channel
    QualityProfile profileTable[kProfileRows];  // written once by InitMobileDll
    std::atomic<IBPSubStreamProc> ibpSubStreamProc;  // unlocked
    std::atomic<MakeIFrameProc> makeIFrameProc;      // unlocked
    uint32_t listenPort = kDefaultListenPort;  // listener thread only
    platform::Socket listenSocket;  // listener thread only
    // relayQueueBusy and pendingRelayCount are in platform::SharedRelay(),
    // mapped at its first use.
    RelayRequest pendingRelay[kPendingRelays] GUARDED_BY(relayQueueLock);
    // The worker slots and their count change together under relaySlotLock,
    // which is made at load, kept until unload and always taken alone. A
    // slot's ticket names its current claim; 0 while the slot is free.
    platform::Lock relaySlotLock;
    RelayWorkerSlot relayWorkers[kRelayWorkers] GUARDED_BY(relaySlotLock);
    uint32_t relaySlotTicket[kRelayWorkers] GUARDED_BY(relaySlotLock);
    int32_t relayWorkerCount GUARDED_BY(relaySlotLock);

    // Which locks exist now: the host may call DestroyMobileDll after a
    // failed InitMobileDll, twice, or InitMobileDll again afterwards.
    bool channelLocksMade;
    bool relayQueueLockMade;
    // DestroyMobileDll found a library thread still running past its bound
    // and left rings, pool and locks standing for it.
    bool teardownPending;
};

extern ServerState serverState;

// The quality profiles that InitMobileDll writes into profileTable.
extern const QualityProfile kProfileTable[kProfileRows];

// The one way to change an attached ring's viewerCount: it keeps
// channelViewers, the copy that the host reads without a lock, in step.
// ring is channelRings[channel].
void SetChannelViewers(int32_t channel, FrameRing* ring, uint32_t viewers)
    REQUIRES(serverState.attachLock[channel]);

// A channel that has an entry in the 36-entry tables. Channels from 36 up
// are never served, even when channelCount is set above 36: the library
// keeps no picture size, level or PC flag for them.
inline bool HasChannelEntry(int32_t channel) {
    return channel >= 0 && channel < kChannelTableSize;
}

// A channel that phones may open: below channelCount and with table entries.
inline bool IsServedChannel(int32_t channel) {
    return HasChannelEntry(channel) &&
           channel < serverState.channelCount.load(std::memory_order_relaxed);
}
