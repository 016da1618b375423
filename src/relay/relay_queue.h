// The pending relay queue: Mobile_SetMobileRelayReq stores the host's
// requests, and the listener's relay turn dispatches them. relayQueueLock
// guards pendingRelay and is taken alone; the shared block holds
// relayQueueBusy and pendingRelayCount.
#pragma once

#include <atomic>
#include <cstdint>

#include "mobilestream.h"
#include "platform/platform.h"

constexpr int32_t kPendingRelays = 3;

struct RelayQueue {
    // Made when the library is loaded, deleted by DestroyMobileDll, made
    // again by a later InitMobileDll.
    platform::Lock relayQueueLock;
    bool lockMade;
    // The host may store requests: from the lock's making until
    // DestroyMobileDll closes the queue, which then waits for every host
    // thread that found it open.
    std::atomic<bool> open;
    RelayRequest pendingRelay[kPendingRelays] GUARDED_BY(relayQueueLock);
};

extern RelayQueue relayQueue;

// The queue's lock at load, and its end at DestroyMobileDll; a later
// InitMobileDll makes it again. Making it opens the queue to the host.
void MakeRelayQueueLock();
// From now on Mobile_SetMobileRelayReq answers 0 and touches nothing.
void CloseRelayQueue();
void DeleteRelayQueueLock();

// How long the listener waits for relayQueueBusy to clear, in 10 ms pauses.
// A flag still set after that was left by a process that died while storing.
constexpr int32_t kQueueBusyPolls = 200;
constexpr uint32_t kQueueBusyPollMs = 10;
// The host's own wait for another process's store: a copy of 84 bytes takes
// far less. A flag still set after it is taken as a full queue.
constexpr int32_t kStoreBusyPolls = 5;

// The listener's relay turn, once per cycle before its wait: the bounded
// wait on relayQueueBusy, then the drain when requests are pending.
void RelayTurn();

// Starts one relay worker per listed channel of entry. 0 when every channel
// got its worker; -1 for no entry; -3 when the server has stopped, the
// request is refused, or a channel found no slot or no thread (the workers
// started for earlier channels go on).
int32_t DispatchRelayRequest(const RelayRequest* entry);

// Empties the queue and its shared flag and count (InitMobileDll).
void ClearRelayQueue();
