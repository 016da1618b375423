// The fuzz build's clock (fast_clock.cpp stands in for the backend's).
#pragma once

#include <cstdint>

// Sets serverRunning to 0 once pauses and timer waits have moved the clock
// on by passes periods of 20 ms; a negative count never does.
void StopServerAfterPasses(int64_t passes);

// While held, the clock is the real one: pauses and timer waits take their
// time. A target holds it while the host's frames go in, so that no limit
// counted in passes runs out meanwhile; letting go wakes the senders.
void HoldClock(bool hold);
