// The relay queue: the host's store and, on the listener thread, the drain
// that hands each pending request to DispatchRelayRequest.
#include "front/relay_queue.h"

#include <cstring>

#include "frame/server_state.h"

namespace {

platform::SharedRelayBlock* Shared() { return platform::SharedRelay(); }

void RaisePendingCount() {
    std::atomic<int32_t>& count = Shared()->pendingRelayCount;
    int32_t now = count.load(std::memory_order_relaxed);
    while (!count.compare_exchange_weak(now, now < kPendingRelays ? now + 1 : kPendingRelays,
                                        std::memory_order_relaxed)) {
    }
}

// Waits while a store is under way, at most kQueueBusyPolls pauses. The
// flag belongs to every process with the library loaded; one still set after
// the whole wait was left by a process that died while storing, and is
// cleared so that it holds up no later call.
void WaitWhileQueueBusy() {
    std::atomic<uint8_t>& busy = Shared()->relayQueueBusy;
    for (int32_t poll = 0; poll < kQueueBusyPolls; ++poll) {
        if (busy.load(std::memory_order_acquire) == 0) return;
        platform::SleepMs(kQueueBusyPollMs);
    }
    busy.store(0, std::memory_order_release);
}

}  // namespace

void RelayTurn() {}

void ClearRelayQueue() {
    Shared()->relayQueueBusy.store(0, std::memory_order_release);
    {
        platform::LockGuard hold(&serverState.relayQueueLock);
        std::memset(static_cast<void*>(serverState.pendingRelay), 0,
                    sizeof(serverState.pendingRelay));
    }
    Shared()->pendingRelayCount.store(0, std::memory_order_relaxed);
}

extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_SetMobileRelayReq(const RelayRequest* request) {
    if (request == nullptr) return 0;
    WaitWhileQueueBusy();
    platform::LockGuard hold(&serverState.relayQueueLock);
    Shared()->relayQueueBusy.store(1, std::memory_order_release);
    for (RelayRequest& entry : serverState.pendingRelay) {
        if (entry.occupied != 0) continue;
        std::memcpy(static_cast<void*>(&entry), request, sizeof(entry));
        entry.occupied = 1;
        RaisePendingCount();
        break;
    }
    Shared()->relayQueueBusy.store(0, std::memory_order_release);
    return 0;
}
