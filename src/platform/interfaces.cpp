// The interface list and the host's addresses, as the machine answers them.
// Test builds link seams/interfaces.cpp instead, which can stand in for it.
#include "platform/native_interfaces.h"

namespace platform {

int32_t InterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity) {
    return NativeInterfaceList(s, entries, capacity);
}

int32_t HostAddresses(const char* name, uint32_t* addresses, int32_t capacity) {
    return NativeHostAddresses(name, addresses, capacity);
}

}  // namespace platform
