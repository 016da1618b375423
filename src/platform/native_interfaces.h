// The backend's own interface-list and host-address queries; interfaces.cpp
// puts the tests' seam in front of them.
#pragma once

#include "platform/platform.h"

namespace platform {

int32_t NativeInterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity);
int32_t NativeVisitHostAddresses(const char* name, AddressVisit visit, void* context);

}  // namespace platform
