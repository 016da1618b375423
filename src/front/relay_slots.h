// The 16 relay worker slots and relayWorkerCount, all under relaySlotLock,
// which no caller holds while it takes another lock. A claim carries a
// ticket, so that a worker frees only the slot it was given, never one that
// StopServer or InitMobileDll emptied and a later dispatch handed on.
#pragma once

#include <cstdint>

#include "mobilestream.h"

struct RelayClaim {
    int32_t slot;
    uint32_t ticket;  // never 0
};

// Takes the lowest free slot while serverRunning is 1: its record becomes a
// copy of entry with occupied set to the slot's index and listedChannels to
// channel, and the count rises by one. False when none is free or the server
// has stopped.
bool ClaimRelaySlot(const RelayRequest& entry, uint8_t channel, RelayClaim* claim);

// Copies the claimed slot's record; false when the claim is void.
bool ReadRelayClaim(RelayClaim claim, RelayRequest* record);

// Frees the slot and lowers the count, if the slot still holds this claim.
void FreeRelaySlot(RelayClaim claim);

// Empties every slot and sets the count to 0, voiding every claim.
void ClearRelaySlots();

// A relay session's Close. Its worker frees the slot, with its ticket, as
// soon as the session returns on the same thread: an index alone cannot tell
// the session's own claim from a later one on the same slot.
void ReleaseRelaySlot(int32_t slot);

// Snapshots for status and tests.
int32_t RelayWorkerCount();
bool RelaySlotInUse(int32_t slot);

// A claim as a thread argument and back.
void* RelayClaimArgument(RelayClaim claim);
RelayClaim RelayClaimFromArgument(void* argument);
