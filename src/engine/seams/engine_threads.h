// The engine's threads running now, for the tests and fuzz targets, which
// tell the library's threads that outlive a session (senders, lanes) from
// the others.
#pragma once

#include <cstdint>

// Sender threads running now: they live as long as the library serves.
int32_t SendersRunning();

// Lane threads running now, each counted a little later than ActiveThreads
// counts it and no longer.
int32_t LanesRunning();
