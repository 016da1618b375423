// The one ServerState, the profile table, and the application object whose
// construction at load time makes relayQueueLock and relaySlotLock.
#include "frame/server_state.h"

#include "buffering/frame_ring.h"

ServerState serverState{};

const QualityProfile kProfileTable[kProfileRows] = {
    {12, 5, 200, 48}, {10, 5, 130, 40}, {8, 5, 90, 32},   {5, 6, 70, 20},
    {3, 6, 50, 12},   {15, 4, 512, 60}, {13, 5, 420, 50}, {12, 5, 380, 48},
    {11, 5, 320, 44}, {10, 5, 280, 40},
};

void SetChannelViewers(int32_t channel, FrameRing* ring, uint32_t viewers) {
    ring->viewerCount.store(viewers, std::memory_order_relaxed);
    serverState.channelViewers[channel].store(viewers, std::memory_order_relaxed);
}

namespace {

class CMobileApp {
public:
    CMobileApp() {
        platform::LockInit(&serverState.relayQueueLock);
        serverState.relayQueueLockMade = true;
        platform::LockInit(&serverState.relaySlotLock);
    }
};

CMobileApp theApp;

}  // namespace
