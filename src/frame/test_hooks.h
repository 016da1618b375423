// Test seams of start-up and shut-down, for tests that need a moment that no
// export can produce. Nothing here is exported; the library only reads what
// these set, and leaves its defaults alone otherwise.
#pragma once

#include <cstdint>

// How long DestroyMobileDll waits, past its pause, for the library's
// threads to end. 0 restores the library's own bound.
void SetThreadDrainBoundForTests(uint32_t milliseconds);
