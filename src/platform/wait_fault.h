// Whether a readability wait is to fail whatever the system answered, asked
// by both backends' SocketWaitReadable. The library's answer is never; test
// builds link seams/wait_fault.cpp, whose port a test sets (test_seams.h).
#pragma once

#include "platform/platform.h"

namespace platform {

bool WaitFaulted(Socket s);

}  // namespace platform
