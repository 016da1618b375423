// Test seams of the library's own code, for tests that need a thread or a
// moment that no export can produce. Nothing here is exported; the library
// only reads what these set, and leaves its defaults alone otherwise.
#pragma once

#include <cstdint>

// Called by MobilePutSubFrame for a frame it is about to store, after its
// look at the ring and before the hold that stores it, with no lock held.
// Null (the default): nothing is called.
using IntakeHook = void (*)(int32_t channel);
void SetIntakeHookForTests(IntakeHook hook);

// How long DestroyMobileDll waits, past its pause, for the library's
// threads to end. 0 restores the library's own bound.
void SetThreadDrainBoundForTests(uint32_t milliseconds);
