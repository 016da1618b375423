// The relay queue: the host's store and, on the listener thread, the drain
// that hands each pending request to DispatchRelayRequest.
#include "relay/relay_queue.h"

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "relay/relay_slots.h"
#include "relay/relay_worker.h"
#include "state/server_state.h"

RelayQueue relayQueue{};

void MakeRelayQueueLock() {
    if (!relayQueue.lockMade) {
        platform::LockInit(&relayQueue.relayQueueLock);
        relayQueue.lockMade = true;
    }
    relayQueue.open.store(true, std::memory_order_seq_cst);
}

void CloseRelayQueue() { relayQueue.open.store(false, std::memory_order_seq_cst); }

void DeleteRelayQueueLock() {
    if (!relayQueue.lockMade) return;
    platform::LockDelete(&relayQueue.relayQueueLock);
    relayQueue.lockMade = false;
}

namespace {

constexpr uint8_t kMostListedChannels = 7;

platform::SharedRelayBlock* Shared() { return platform::SharedRelay(); }

void LowerPendingCount() {
    std::atomic<int32_t>& count = Shared()->pendingRelayCount;
    int32_t now = count.load(std::memory_order_relaxed);
    while (!count.compare_exchange_weak(now, now > 0 ? now - 1 : 0, std::memory_order_relaxed)) {
    }
}

void RaisePendingCount() {
    std::atomic<int32_t>& count = Shared()->pendingRelayCount;
    int32_t now = count.load(std::memory_order_relaxed);
    while (!count.compare_exchange_weak(now, now < kPendingRelays ? now + 1 : kPendingRelays,
                                        std::memory_order_relaxed)) {
    }
}

// The listener waits while a store is under way, at most kQueueBusyPolls
// pauses, and gives up early when the server stops. The flag belongs to
// every process with the library loaded; one still set after the whole wait
// was left by a process that died while storing, and is cleared so that it
// holds up no later call.
void WaitWhileQueueBusy() {
    std::atomic<uint8_t>& busy = Shared()->relayQueueBusy;
    for (int32_t poll = 0; poll < kQueueBusyPolls; ++poll) {
        if (busy.load(std::memory_order_acquire) == 0) return;
        if (!Running()) return;
        platform::SleepMs(kQueueBusyPollMs);
    }
    busy.store(0, std::memory_order_release);
}

// The host's wait for another process's store; false when it lasts longer
// than such a store can.
bool StoreMayBegin() {
    std::atomic<uint8_t>& busy = Shared()->relayQueueBusy;
    for (int32_t poll = 0; poll < kStoreBusyPolls; ++poll) {
        if (busy.load(std::memory_order_acquire) == 0) return true;
        platform::SleepMs(kQueueBusyPollMs);
    }
    return busy.load(std::memory_order_acquire) == 0;
}

// The host's endpoint text, cut to its field and escaped, with the port.
struct RequestEndpoint {
    char text[sizeof(RelayRequest::address) * 4 + 8];
};
RequestEndpoint EndpointOf(const RelayRequest& request) {
    RequestEndpoint endpoint;
    char address[sizeof(RelayRequest::address) * 4 + 1];
    EscapeText(address, sizeof(address), request.address, sizeof(request.address));
    std::snprintf(endpoint.text, sizeof(endpoint.text), "%s:%u", address,
                  static_cast<unsigned>(request.port));
    return endpoint;
}

}  // namespace

int32_t DispatchRelayRequest(const RelayRequest* entry) {
    if (entry == nullptr) return -1;
    if (!Running()) return -3;
    if (entry->listedChannels == 0 || entry->listedChannels > kMostListedChannels) {
        Log(LogKind::kRelay, MOBILE_LOG_WARNING,
            "relay: request to %s refused: %u channels listed, 1 to %u allowed",
            EndpointOf(*entry).text, entry->listedChannels, kMostListedChannels);
        return -3;
    }
    for (uint8_t i = 0; i < entry->listedChannels; ++i) {
        RelayClaim claim{};
        if (!ClaimRelaySlot(*entry, entry->channels[i], &claim)) {
            if (!Running()) return -3;
            Log(LogKind::kRelay, MOBILE_LOG_WARNING,
                "relay: request to %s for channel %u refused: every worker slot is busy",
                EndpointOf(*entry).text, entry->channels[i]);
            return -3;
        }
        if (!StartRelayWorker(claim)) {
            Log(LogKind::kRelay, MOBILE_LOG_ERROR,
                "relay: request to %s for channel %u dropped: no thread", EndpointOf(*entry).text,
                entry->channels[i]);
            FreeRelaySlot(claim);
            return -3;
        }
    }
    return 0;
}

// The entries are taken out under relayQueueLock and dispatched after it is
// released: that lock is never held with another, and a dispatch takes the
// slot lock and starts threads.
void RelayTurn() {
    WaitWhileQueueBusy();
    RelayRequest taken[kPendingRelays];
    int32_t takenCount = 0;
    {
        platform::LockGuard hold(&relayQueue.relayQueueLock);
        for (RelayRequest& entry : relayQueue.pendingRelay) {
            if (entry.occupied == 0) continue;
            taken[takenCount++] = entry;
            entry.occupied = 0;
            LowerPendingCount();
        }
        // Every process keeps this count but drains only its own queue, so
        // the entries here go out whatever it says; a drain that finds none
        // resets it.
        if (takenCount == 0 && Shared()->pendingRelayCount.load(std::memory_order_relaxed) > 0) {
            Shared()->pendingRelayCount.store(0, std::memory_order_relaxed);
        }
    }
    for (int32_t i = 0; i < takenCount; ++i) DispatchRelayRequest(&taken[i]);
}

void ClearRelayQueue() {
    Shared()->relayQueueBusy.store(0, std::memory_order_release);
    {
        platform::LockGuard hold(&relayQueue.relayQueueLock);
        std::memset(static_cast<void*>(relayQueue.pendingRelay), 0,
                    sizeof(relayQueue.pendingRelay));
    }
    Shared()->pendingRelayCount.store(0, std::memory_order_relaxed);
}

// Counted, so that DestroyMobileDll deletes relayQueueLock only once no host
// thread is inside; after it, the queue is closed and nothing is touched.
extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_SetMobileRelayReq(const RelayRequest* request) {
    if (request == nullptr) return 0;
    const HostCall counted;
    if (!relayQueue.open.load(std::memory_order_seq_cst)) return 0;
    bool queued = false;
    const bool mayBegin = StoreMayBegin();
    if (mayBegin) {
        platform::LockGuard hold(&relayQueue.relayQueueLock);
        Shared()->relayQueueBusy.store(1, std::memory_order_release);
        for (RelayRequest& entry : relayQueue.pendingRelay) {
            if (entry.occupied != 0) continue;
            std::memcpy(static_cast<void*>(&entry), request, sizeof(entry));
            entry.occupied = 1;
            RaisePendingCount();
            queued = true;
            break;
        }
        Shared()->relayQueueBusy.store(0, std::memory_order_release);
    }
    if (queued) {
        Log(LogKind::kRelay, MOBILE_LOG_INFO, "relay: request to %s queued",
            EndpointOf(*request).text);
    } else {
        Log(LogKind::kRelay, MOBILE_LOG_WARNING, "relay: request to %s refused: %s",
            EndpointOf(*request).text,
            mayBegin ? "the queue is full" : "another process is storing one");
    }
    return 0;
}
