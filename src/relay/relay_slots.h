// The 16 relay worker slots and relayWorkerCount, all under relaySlotLock,
// which no caller holds while it takes another lock. A claim carries a
// ticket, so that a worker frees only the slot it was given, never one that
// StopServer or InitMobileDll emptied and a later dispatch handed on.
#pragma once

#include <cstdint>

#include "mobilestream.h"
#include "platform/platform.h"

constexpr int32_t kRelayWorkers = 16;

struct RelayWorkerSlot {
    uint32_t inUse;
    RelayRequest record;
};
static_assert(sizeof(RelayWorkerSlot) == 88, "a worker slot is 88 bytes");

// The slots and their count change together under relaySlotLock, which is
// made at load, kept until unload and always taken alone. A slot's ticket
// names its current claim; 0 while the slot is free.
struct RelaySlots {
    platform::Lock relaySlotLock;
    RelayWorkerSlot relayWorkers[kRelayWorkers] GUARDED_BY(relaySlotLock);
    uint32_t relaySlotTicket[kRelayWorkers] GUARDED_BY(relaySlotLock);
    int32_t relayWorkerCount GUARDED_BY(relaySlotLock);
    uint32_t lastTicket GUARDED_BY(relaySlotLock);
};

extern RelaySlots relaySlots;

// Makes relaySlotLock; at load, once.
void MakeRelaySlotLock();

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

// A claim as a thread argument and back.
void* RelayClaimArgument(RelayClaim claim);
RelayClaim RelayClaimFromArgument(void* argument);
