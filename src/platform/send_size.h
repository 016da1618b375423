// How much of a send the backends hand the system at once, shared by both
// backends' SocketSend. The library's answer is the whole; test builds link
// seams/send_size.cpp, whose limit a test sets (test_seams.h).
#pragma once

#include <cstdint>

namespace platform {

int32_t SendSize(int32_t size);

}  // namespace platform
