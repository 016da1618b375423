// Thread starts as they are counted, told to the test builds: their
// seams/thread_starts.cpp keeps the count that ThreadsStarted answers
// (test_seams.h). The library's own file does nothing with them.
#pragma once

#include <cstdint>

namespace platform {

// change is 1 for a start under way, -1 for one that failed.
void NoteThreadStarts(int32_t change);

}  // namespace platform
