// The fuzz build's clock (fast_clock.cpp stands in for the backend's).
#pragma once

#include <cstdint>

// Sets serverRunning to 0 at the pause after the next pauses ones; a negative
// count never does.
void StopServerAfterPauses(int64_t pauses);
