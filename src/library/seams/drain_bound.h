// A drain bound of a test's choosing for DestroyMobileDll
// (library/drain_bound.h).
#pragma once

#include <cstdint>

// 0 restores the library's own bound.
void SetThreadDrainBoundForTests(uint32_t milliseconds);
