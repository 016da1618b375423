// The counts of live and of started library threads, shared by both
// backends' StartThread.
#pragma once

namespace platform {

// A start is under way: counted live, and told as a start.
void ThreadEntered();
// The start failed: neither.
void ThreadStartUndone();
// The thread's proc returned.
void ThreadLeft();

}  // namespace platform
