// The interface list and the host's addresses, as the machine answers them.
// Test builds link seams/interfaces.cpp instead, which can stand in for it.
#include "platform/native_interfaces.h"

namespace platform {

int32_t InterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity) {
    return NativeInterfaceList(s, entries, capacity);
}

int32_t VisitHostAddresses(const char* name, AddressVisit visit, void* context) {
    return NativeVisitHostAddresses(name, visit, context);
}

}  // namespace platform
