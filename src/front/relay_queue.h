// The pending relay queue: Mobile_SetMobileRelayReq stores the host's
// requests, and the listener's relay turn dispatches them. relayQueueLock
// guards pendingRelay; the shared block holds relayQueueBusy and
// pendingRelayCount.
#pragma once

// The listener's relay turn, once per cycle before its wait: the bounded
// wait on relayQueueBusy, then the drain when requests are pending.
void RelayTurn();
