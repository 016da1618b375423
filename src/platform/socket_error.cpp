// A saved failure's words, and a bind's held port told from other failures,
// the same for both backends but for the codes.
#include "platform/socket_error.h"

#include <cstdio>

namespace platform {

void SocketErrorText(const Error& error, char* buffer, uint32_t size) {
    if (size == 0) return;
    char message[128];
    message[0] = '\0';
    // A receive that found the peer gone has no code of its own.
    if (error.code != 0) {
        NativeErrorMessage(error.code, message, sizeof(message));
    } else {
        std::snprintf(message, sizeof(message), "%s",
                      error.kind == Error::kClosed ? "Connection closed" : "No error");
    }
    std::snprintf(buffer, size, "%s (%d)", message[0] != '\0' ? message : "socket error",
                  static_cast<int>(error.code));
}

BindResult SocketBindReport(Socket s, uint32_t address, uint16_t port, Error* error) {
    Error failure;
    const bool bound = SocketBind(s, address, port, &failure);
    if (error != nullptr) *error = failure;
    if (bound) return BindResult::kBound;
    return PortHeld(failure.code, port) ? BindResult::kInUse : BindResult::kFailed;
}

}  // namespace platform
