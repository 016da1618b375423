// The listener: one thread that owns the listening socket and its port, both
// its own locals, accepts one phone per cycle and starts its session, and
// gives the relay queue its turn. It holds no lock of its own.
#pragma once

#include <cstdint>

constexpr uint32_t kDefaultListenPort = 8800;

// Starts the listener thread and returns at once; reports nothing.
void StartListener();

// The port from the host's configuration file: MobileStreamPort of
// "Transfers Options", or, when that is 0 or missing, 8800 (8801 when
// WebSitePort of "Http Options" is 8800), which is then written back.
uint32_t ChooseListenPort();
