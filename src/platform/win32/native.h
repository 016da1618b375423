// The Windows headers, included in the one order that works, and the one
// place where native results become the platform layer's own.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/platform.h"

namespace platform::native {

// A Winsock call that reports SOCKET_ERROR on failure.
inline bool SocketOk(int result) { return result != SOCKET_ERROR; }

// A registry status as the library's codes; any other failure keeps its
// Win32 number, which is never kRegOk.
inline int32_t RegistryResult(LONG status) {
    switch (status) {
    case ERROR_SUCCESS: return kRegOk;
    case ERROR_FILE_NOT_FOUND: return kRegNotFound;
    case ERROR_MORE_DATA: return kRegMoreData;
    default: return static_cast<int32_t>(status);
    }
}

}  // namespace platform::native
