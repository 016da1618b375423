// One viewer's steps as its sender runs them, each starting from the
// viewer's phase: moving it as far as it goes without waiting (the rest of
// its frame, the rest of a reply, its queued commands, then the next frames
// it reads), its tick of the pass clock, its commands when readable, its
// arrival and its return from a host lane. Sender thread only.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_set.h"

// Moves the viewer as far as it goes now.
void Advance(ViewerSet* set, Viewer* v, uint64_t now);

// The pass clock's tick: rate control's passes, the idle limit and the
// stalled-send limit, for every viewer in the set whatever it is doing.
void Pass(ViewerSet* set, Viewer* v, uint64_t now);

// One receive of a readable viewer: a whole command is queued, a part of one
// dropped; a close or failure ends reads.
void ReadCommands(Viewer* v);

// A viewer handed over by its opening joins the set and starts.
void Adopt(ViewerSet* set, Viewer* v, uint64_t now);
// A viewer back from its lane with the answer to its work.
void Return(ViewerSet* set, Viewer* v, uint64_t now);

// Ends the leaving viewers whose pause is over and whose reply went out;
// returns when the next pause ends.
uint64_t EndPauses(ViewerSet* set, uint64_t now);
