// The host's IPv4 interfaces and names over getifaddrs and getaddrinfo,
// with interface flags turned into Win32's IFF_ encoding (Linux numbers
// IFF_LOOPBACK 0x8, and its 0x4 is another flag).
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/native_interfaces.h"

namespace platform {

namespace {

constexpr uint32_t kWin32Broadcast = 0x2;
constexpr uint32_t kWin32PointToPoint = 0x8;
constexpr uint32_t kWin32Multicast = 0x10;

uint32_t Win32Flags(unsigned int flags) {
    uint32_t win32 = 0;
    if ((flags & IFF_UP) != 0) win32 |= kInterfaceUp;
    if ((flags & IFF_BROADCAST) != 0) win32 |= kWin32Broadcast;
    if ((flags & IFF_LOOPBACK) != 0) win32 |= kInterfaceLoopback;
    if ((flags & IFF_POINTOPOINT) != 0) win32 |= kWin32PointToPoint;
    if ((flags & IFF_MULTICAST) != 0) win32 |= kWin32Multicast;
    return win32;
}

uint32_t Ipv4Of(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    sockaddr_in in;
    std::memcpy(&in, address, sizeof(in));
    return in.sin_addr.s_addr;
}

}  // namespace

// The socket serves Winsock's query only; getifaddrs needs none.
int32_t NativeInterfaceList(Socket, InterfaceEntry* entries, int32_t capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int32_t count = 0;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        if (count == capacity) {
            count = -1;
            break;
        }
        entries[count].flags = Win32Flags(at->ifa_flags);
        entries[count].address = Ipv4Of(at->ifa_addr);
        entries[count].netmask = Ipv4Of(at->ifa_netmask);
        ++count;
    }
    freeifaddrs(list);
    return count;
}

bool HostName(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return false;
    if (gethostname(buffer, static_cast<size_t>(size)) != 0) return false;
    // gethostname may cut a long name short without its terminating zero.
    buffer[size - 1] = '\0';
    return true;
}

int32_t NativeVisitHostAddresses(const char* name, AddressVisit visit, void* context) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (name == nullptr || getaddrinfo(name, nullptr, &hints, &found) != 0) return -1;
    int32_t matched = 0;
    for (const addrinfo* at = found; at != nullptr && matched == 0; at = at->ai_next) {
        if (visit(Ipv4Of(at->ai_addr), context)) matched = 1;
    }
    freeaddrinfo(found);
    return matched;
}

}  // namespace platform
