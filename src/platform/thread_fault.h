// Whether a thread start is to fail whatever the system would answer, asked
// by both backends' StartThread. The library's answer is never; test builds
// link seams/thread_fault.cpp, whose count a test sets (test_seams.h).
#pragma once

namespace platform {

bool ThreadStartRefused();

}  // namespace platform
