// The gateway's time limits on its sources, read once at the start. Each can
// be shortened through the environment, so that a test sees a limit run out
// without waiting for it; nothing else reads these variables.
#pragma once

#include <chrono>

struct SourceTimeLimits {
    // A connection that delivers no whole frame for this long is closed; a
    // trickle of bytes does not keep it (GATEWAY_FRAME_LIMIT_MS).
    std::chrono::milliseconds frameLimit{10000};
    // A relay tile whose recorder has been gone this long is removed
    // (GATEWAY_RELAY_GONE_MS).
    std::chrono::milliseconds relayGone{60000};
    // A channel's phone connection outlives its last viewer by this much, so
    // a page reload does not close and reopen it (GATEWAY_LINGER_MS).
    std::chrono::milliseconds linger{5000};
};

SourceTimeLimits ReadSourceTimeLimits();
