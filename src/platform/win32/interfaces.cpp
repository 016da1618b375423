// The host's IPv4 interfaces (SIO_GET_INTERFACE_LIST) and names over Winsock.
#include <cstring>

#include "platform/native_interfaces.h"
#include "platform/win32/native.h"

namespace platform {

int32_t NativeInterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity) {
    // The query fails, and the list is then unavailable, when it needs more
    // room than capacity entries.
    constexpr int32_t kMostEntries = 64;
    if (capacity <= 0 || capacity > kMostEntries) return -1;
    INTERFACE_INFO list[kMostEntries];
    std::memset(list, 0, sizeof(list));
    DWORD bytes = 0;
    if (WSAIoctl(static_cast<SOCKET>(s), SIO_GET_INTERFACE_LIST, nullptr, 0, list,
                 static_cast<DWORD>(capacity) * sizeof(INTERFACE_INFO), &bytes, nullptr,
                 nullptr) != 0) {
        return -1;
    }
    const int32_t count = static_cast<int32_t>(bytes / sizeof(INTERFACE_INFO));
    if (count > capacity) return -1;
    for (int32_t i = 0; i < count; ++i) {
        entries[i].flags = list[i].iiFlags;
        entries[i].address = list[i].iiAddress.AddressIn.sin_addr.s_addr;
        entries[i].netmask = list[i].iiNetmask.AddressIn.sin_addr.s_addr;
    }
    return count;
}

bool HostName(char* buffer, int32_t size) { return native::SocketOk(gethostname(buffer, size)); }

// The hostent is the calling thread's own until its next lookup.
int32_t NativeVisitHostAddresses(const char* name, AddressVisit visit, void* context) {
    const hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) return -1;
    for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
        uint32_t address = 0;
        std::memcpy(&address, *entry, sizeof(address));
        if (visit(address, context)) return 1;
    }
    return 0;
}

}  // namespace platform
