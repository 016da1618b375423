// What keeps the gateway's resident memory near what it holds: glibc's
// allocator makes an arena per thread that allocates (dozens, with a
// thread per relay connection), and keeps what was freed in each for
// reuse, so the frames of relay tiles that are gone stayed resident. The
// gateway limits the arenas before it starts its threads and hands freed
// pages back to the system now and then. State of its own: the time of the
// last hand-back, for the main thread only.
#pragma once

// Before any thread starts: at most two arenas.
void LimitAllocatorArenas();

// Returns the allocator's free pages to the system, at most every few
// seconds however often it is called; from the main loop.
void ReturnFreeMemory();
