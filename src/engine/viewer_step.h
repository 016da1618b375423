// A viewer's entry steps, as its sender runs them, each starting from the
// viewer's phase: moving it as far as it goes without waiting (the rest of
// its frame, the rest of a reply, its queued commands, then the next frames
// it reads), its tick of the pass clock, its arrival and its return from a
// host lane, and the end of a ChangeChannel's pause. The jobs they call on
// are the viewer's reads (viewer_read), sends (viewer_send), commands
// (viewer_command) and its link (link_watch); its phase changes are
// viewer_life's. Sender thread only.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_set.h"

// Moves the viewer as far as it goes now.
void Advance(ViewerSet* set, Viewer* v, uint64_t now);

// The pass clock's tick: rate control's passes, the idle limit (which counts
// the passes the viewer spent at a lane too), the stalled-send limit and the
// viewer's turn for a command, for every viewer in the set whatever it is
// doing.
void Pass(ViewerSet* set, Viewer* v, uint64_t now);

// A viewer handed over by its opening joins the set and starts.
void Adopt(ViewerSet* set, Viewer* v, uint64_t now);
// A viewer back from its lane with the answer to its request, or detached,
// to be closed.
void Return(ViewerSet* set, Viewer* v, uint64_t now);

// Ends the leaving viewers whose pause is over, their reply sent or not;
// returns when the next pause ends.
uint64_t EndPauses(ViewerSet* set, uint64_t now);
