// The engine's threads as they begin and end, told to the test builds: their
// seams/engine_threads.cpp counts them (seams/engine_threads.h), so that a
// test can tell the threads that outlive a session from the others. The
// library's own file does nothing with them, and takes no lock.
#pragma once

enum class EngineThread { kSender, kLane };

// A sender from the moment it is marked running, just before its thread
// starts, until its last touch of its sender; a lane from its thread's
// first line until it decides to end, inside the span that ActiveThreads
// counts it.
void EngineThreadBegins(EngineThread kind);
void EngineThreadEnds(EngineThread kind);
