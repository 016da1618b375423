// A viewer's close on its sender. Detached by its lane, a viewer whose close
// lingers (LingersAtClose) comes back to send what was left of its last
// frame and reply (a ChangeChannel's), under the stalled-send rule; then the
// sending side is shut down and the close lingers, on a timer of the sender,
// until the phone has taken every byte, closes its side, or the linger's
// second is over. No close waits for the system, so closes run side by side,
// each on its own timer. Sender thread only.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_set.h"

// How long a close waits for the phone to take its last bytes: the linger
// that the connection's set-up asks for.
constexpr uint32_t kLingerMs = 1000;

// A viewer whose close lingers, back from its detach; once the server stops
// no close waits.
void StartClosing(ViewerSet* set, Viewer* v, uint64_t now);

// The pass clock's tick for every closing viewer: its linger's end, the
// stalled-send rule, and whether the phone has it all.
void ClosingPasses(ViewerSet* set, uint64_t now);

// A closing viewer's socket is ready.
void ClosingReady(ViewerSet* set, Viewer* v, uint64_t now);

// The server stopped: every closing viewer closes at once.
void CloseAllNow(ViewerSet* set);
