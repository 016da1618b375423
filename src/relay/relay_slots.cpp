// Relay worker slots: claim, copy, free and clear, each one step under
// relaySlotLock, so that relayWorkerCount is always the number of slots in
// use.
#include "relay/relay_slots.h"

#include <cstring>

#include "state/server_state.h"

RelaySlots relaySlots{};

void MakeRelaySlotLock() { platform::LockInit(&relaySlots.relaySlotLock); }

namespace {

// A ticket travels in a thread argument beside the slot's index (4 bits), so
// it has the rest of a 32-bit pointer.
constexpr uint32_t kSlotBits = 4;
constexpr uint32_t kTicketMask = (1u << (32 - kSlotBits)) - 1;
static_assert(kRelayWorkers == 1 << kSlotBits, "a slot index takes 4 bits");

bool HoldsClaim(RelayClaim claim) REQUIRES(relaySlots.relaySlotLock) {
    return claim.slot >= 0 && claim.slot < kRelayWorkers && claim.ticket != 0 &&
           relaySlots.relaySlotTicket[claim.slot] == claim.ticket &&
           relaySlots.relayWorkers[claim.slot].inUse != 0;
}

}  // namespace

bool ClaimRelaySlot(const RelayRequest& entry, uint8_t channel, RelayClaim* claim) {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    // Checked under the lock: StopServer clears serverRunning before it
    // empties the slots, so nothing is claimed after it.
    if (serverState.serverRunning.load(std::memory_order_relaxed) != 1) return false;
    for (int32_t slot = 0; slot < kRelayWorkers; ++slot) {
        RelayWorkerSlot& taken = relaySlots.relayWorkers[slot];
        if (taken.inUse != 0) continue;
        relaySlots.lastTicket = (relaySlots.lastTicket + 1) & kTicketMask;
        if (relaySlots.lastTicket == 0) relaySlots.lastTicket = 1;
        taken.inUse = 1;
        taken.record = entry;
        taken.record.occupied = static_cast<uint8_t>(slot);
        taken.record.listedChannels = channel;
        relaySlots.relaySlotTicket[slot] = relaySlots.lastTicket;
        if (relaySlots.relayWorkerCount < kRelayWorkers) ++relaySlots.relayWorkerCount;
        *claim = RelayClaim{slot, relaySlots.lastTicket};
        return true;
    }
    return false;
}

bool ReadRelayClaim(RelayClaim claim, RelayRequest* record) {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    if (!HoldsClaim(claim)) return false;
    *record = relaySlots.relayWorkers[claim.slot].record;
    return true;
}

void FreeRelaySlot(RelayClaim claim) {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    if (!HoldsClaim(claim)) return;
    relaySlots.relayWorkers[claim.slot].inUse = 0;
    relaySlots.relaySlotTicket[claim.slot] = 0;
    if (relaySlots.relayWorkerCount > 0) --relaySlots.relayWorkerCount;
}

void ClearRelaySlots() {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    std::memset(static_cast<void*>(relaySlots.relayWorkers), 0, sizeof(relaySlots.relayWorkers));
    std::memset(relaySlots.relaySlotTicket, 0, sizeof(relaySlots.relaySlotTicket));
    relaySlots.relayWorkerCount = 0;
}

void* RelayClaimArgument(RelayClaim claim) {
    const uintptr_t packed =
        (static_cast<uintptr_t>(claim.ticket) << kSlotBits) | static_cast<uintptr_t>(claim.slot);
    return reinterpret_cast<void*>(packed);
}

RelayClaim RelayClaimFromArgument(void* argument) {
    const uintptr_t packed = reinterpret_cast<uintptr_t>(argument);
    return RelayClaim{static_cast<int32_t>(packed & (kRelayWorkers - 1)),
                      static_cast<uint32_t>(packed >> kSlotBits) & kTicketMask};
}
