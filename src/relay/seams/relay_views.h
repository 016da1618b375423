// What the tests read of the relay worker slots, each under relaySlotLock.
#pragma once

#include <cstdint>

int32_t RelayWorkerCount();
bool RelaySlotInUse(int32_t slot);
