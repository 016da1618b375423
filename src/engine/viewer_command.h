// A streaming viewer's commands: one receive a pass, as the protocol's
// command poll takes them, queued, and handled between frames in order; the
// replies they get, queued behind the frame in progress. A command that
// needs the host or a channel's attachLock lends the viewer to that
// channel's lane, and its reply is queued when the viewer is back. Sender
// thread only.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_set.h"

// One receive of a readable viewer, at most one a pass: a whole command is
// queued, a part of one dropped; a close or failure ends reads.
void ReadCommands(Viewer* v);

// Handles the oldest queued command; false when the viewer now waits at a
// lane.
bool HandleCommand(ViewerSet* set, Viewer* v, uint64_t now);

// The viewer is back from a lane with its request done: a command's reply,
// with the lane's answer, is queued.
void AnswerFromLane(Viewer* v, uint64_t now);
