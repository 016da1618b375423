// The relay worker slots as the tests see them.
#include "relay/seams/relay_views.h"

#include "relay/relay_slots.h"

int32_t RelayWorkerCount() {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    return relaySlots.relayWorkerCount;
}

bool RelaySlotInUse(int32_t slot) {
    if (slot < 0 || slot >= kRelayWorkers) return false;
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    return relaySlots.relayWorkers[slot].inUse != 0;
}
