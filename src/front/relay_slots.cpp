// Relay worker slots: claim, copy, free and clear, each one step under
// relaySlotLock, so that relayWorkerCount is always the number of slots in
// use.
#include "front/relay_slots.h"

#include <cstring>

#include "frame/server_state.h"

namespace {

// A ticket travels in a thread argument beside the slot's index (4 bits), so
// it has the rest of a 32-bit pointer.
constexpr uint32_t kSlotBits = 4;
// With 4 slot bits this is 2^28 - 1, so tickets run from 1 to 268435455.
constexpr uint32_t kTicketMask = (1u << (32 - kSlotBits)) - 1;
static_assert(kRelayWorkers == 1 << kSlotBits, "a slot index takes 4 bits");

// Clearing the slots does not reset this, so a claim from before a clear does not match the slot's
// next ticket; a number comes round again only after 268435455 further claims.
uint32_t lastTicket GUARDED_BY(serverState.relaySlotLock) = 0;

// The range test comes first because slot indexes both arrays. Ticket 0 is refused because it
// marks a free slot in relaySlotTicket.
bool HoldsClaim(RelayClaim claim) REQUIRES(serverState.relaySlotLock) {
    return claim.slot >= 0 && claim.slot < kRelayWorkers && claim.ticket != 0 &&
           serverState.relaySlotTicket[claim.slot] == claim.ticket &&
           serverState.relayWorkers[claim.slot].inUse != 0;
}

}  // namespace

bool ClaimRelaySlot(const RelayRequest& entry, uint8_t channel, RelayClaim* claim) {
    platform::LockGuard hold(&serverState.relaySlotLock);
    // Checked under the lock: StopServer clears serverRunning before it
    // empties the slots, so nothing is claimed after it.
    if (serverState.serverRunning.load(std::memory_order_relaxed) != 1) return false;
    for (int32_t slot = 0; slot < kRelayWorkers; ++slot) {
        RelayWorkerSlot& taken = serverState.relayWorkers[slot];
        if (taken.inUse != 0) continue;
        // After 268435455 the mask gives 0, which the next line turns into 1.
        lastTicket = (lastTicket + 1) & kTicketMask;
        if (lastTicket == 0) lastTicket = 1;
        taken.inUse = 1;
        taken.record = entry;
        // These two fields are set after the whole-record copy, which would otherwise overwrite
        // them with the entry's own values.
        taken.record.occupied = static_cast<uint8_t>(slot);
        taken.record.listedChannels = channel;
        serverState.relaySlotTicket[slot] = lastTicket;
        if (serverState.relayWorkerCount < kRelayWorkers) ++serverState.relayWorkerCount;
        *claim = RelayClaim{slot, lastTicket};
        return true;
    }
    // Here, as when the server is not running, *claim is left unwritten.
    return false;
}

// The copy is made under the lock, so a clear or a new claim cannot change the record halfway
// through. On false, *record stays as it was.
bool ReadRelayClaim(RelayClaim claim, RelayRequest* record) {
    platform::LockGuard hold(&serverState.relaySlotLock);
    if (!HoldsClaim(claim)) return false;
    *record = serverState.relayWorkers[claim.slot].record;
    return true;
}

void FreeRelaySlot(RelayClaim claim) {
    platform::LockGuard hold(&serverState.relaySlotLock);
    if (!HoldsClaim(claim)) return;
    serverState.relayWorkers[claim.slot].inUse = 0;
    // With the ticket gone, a second free with the same claim fails HoldsClaim and cannot lower
    // the count twice.
    serverState.relaySlotTicket[claim.slot] = 0;
    if (serverState.relayWorkerCount > 0) --serverState.relayWorkerCount;
}

void ClearRelaySlots() {
    platform::LockGuard hold(&serverState.relaySlotLock);
    std::memset(static_cast<void*>(serverState.relayWorkers), 0, sizeof(serverState.relayWorkers));
    std::memset(serverState.relaySlotTicket, 0, sizeof(serverState.relaySlotTicket));
    serverState.relayWorkerCount = 0;
}

void ReleaseRelaySlot(int32_t) {}

int32_t RelayWorkerCount() {
    platform::LockGuard hold(&serverState.relaySlotLock);
    return serverState.relayWorkerCount;
}

// The answer may be out of date once the lock is released, so it cannot serve to reserve a slot.
bool RelaySlotInUse(int32_t slot) {
    if (slot < 0 || slot >= kRelayWorkers) return false;
    platform::LockGuard hold(&serverState.relaySlotLock);
    return serverState.relayWorkers[slot].inUse != 0;
}

// Slot 3 with ticket 5 packs to 5 * 16 + 3 = 83. The slot must be 0 to 15, or its bits would run
// into the ticket's.
void* RelayClaimArgument(RelayClaim claim) {
    const uintptr_t packed =
        (static_cast<uintptr_t>(claim.ticket) << kSlotBits) | static_cast<uintptr_t>(claim.slot);
    return reinterpret_cast<void*>(packed);
}

RelayClaim RelayClaimFromArgument(void* argument) {
    const uintptr_t packed = reinterpret_cast<uintptr_t>(argument);
    // For 83, the low four bits give slot 3 and the shift gives ticket 5. The mask works because
    // kRelayWorkers is a power of two.
    return RelayClaim{static_cast<int32_t>(packed & (kRelayWorkers - 1)),
                      static_cast<uint32_t>(packed >> kSlotBits) & kTicketMask};
}
