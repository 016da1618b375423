// IsLocalClient: the fixed ranges, then the interface subnets, then the host
// name's addresses when the interface list cannot be had.
#include "access/client_locality.h"

#include <cstring>

namespace {

// Winsock's buffer for the list: 1596 bytes of 76-byte entries.
constexpr int32_t kInterfaceRoom = 21;
constexpr int32_t kHostNameSize = 128;

struct Octets {
    uint8_t a, b, c, d;
};

// The address's bytes in memory order: a.b.c.d.
Octets OctetsOf(uint32_t address) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));
    return Octets{bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool InFixedLocalRange(const Octets& at) {
    switch (at.a) {
        case 192: return at.b == 168;
        case 172: return at.b >= 16 && at.b <= 31;
        case 0:
        case 10: return true;
        case 127: return at.b == 0;
        case 169: return at.b == 254;
        default: return false;
    }
}

bool InClientNetwork(uint32_t hostAddress, void* client) {
    if (hostAddress == 0) return false;
    const Octets host = OctetsOf(hostAddress);
    const Octets& at = *static_cast<const Octets*>(client);
    return host.a == at.a && host.b == at.b && host.c == at.c;
}

// The fallback takes every host address as a /24 network, the whole list.
bool SharesHostNetwork(const Octets& client) {
    char name[kHostNameSize];
    std::memset(name, 0, sizeof(name));
    if (!platform::HostName(name, kHostNameSize)) return false;
    Octets wanted = client;
    return platform::VisitHostAddresses(name, InClientNetwork, &wanted) == 1;
}

}  // namespace

bool InterfaceCoversAddress(const platform::InterfaceEntry& entry, uint32_t address) {
    return entry.address != 0 && (entry.flags & platform::kInterfaceLoopback) == 0 &&
           (entry.flags & platform::kInterfaceUp) != 0 &&
           (entry.netmask & entry.address) == (entry.netmask & address);
}

int32_t ScanInterfaceSubnets(uint32_t address) {
    const platform::Socket query = platform::SocketOpenDatagram();
    if (query == platform::kInvalidSocket) return -1;
    platform::InterfaceEntry entries[kInterfaceRoom];
    std::memset(entries, 0, sizeof(entries));
    const int32_t count = platform::InterfaceList(query, entries, kInterfaceRoom);
    platform::SocketClose(query);
    if (count < 0) return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (InterfaceCoversAddress(entries[i], address)) return 1;
    }
    return 0;
}

bool IsLocalClient(uint32_t address) {
    const Octets client = OctetsOf(address);
    if (InFixedLocalRange(client)) return true;
    const int32_t scanned = ScanInterfaceSubnets(address);
    if (scanned >= 0) return scanned == 1;
    return SharesHostNetwork(client);
}
