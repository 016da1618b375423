// The locality test of a phone's address: local network or outside. Only the
// listener thread calls it; it keeps no state and takes no lock.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// True when the client's IPv4 address (network byte order, as accept gives
// it) is in a private or special range, an interface's subnet, or, when no
// interface list can be had, the /24 of one of the host name's addresses.
bool IsLocalClient(uint32_t address);

// 1 when an interface's subnet holds the address, 0 when none does, -1 when
// the interface list cannot be had.
int32_t ScanInterfaceSubnets(uint32_t address);

// An up, non-loopback interface with an address whose subnet holds the
// client's address.
bool InterfaceCoversAddress(const platform::InterfaceEntry& entry, uint32_t address);
