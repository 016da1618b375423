// What a socket or poller call's failure means, the same for both backends:
// saved in the caller's Error the moment the system call returns, then put
// into words, or told apart, from that saved code alone. Each backend
// supplies the two primitives below for its own codes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Whether a failed bind of port, by its code, means that another socket
// holds the port: the one failure worth waiting out.
bool PortHeld(int32_t code, uint16_t port);

// The system's message for code into buffer, without a closing full stop or
// line end; empty when the system has none.
void NativeErrorMessage(int32_t code, char* buffer, uint32_t size);

}  // namespace platform
