// Host lanes: one per channel, a thread started when work arrives and ended
// when none is left, so that a host procedure that takes long holds up only
// the viewers waiting for that channel's steps. A lane runs, in order, the
// rate steps, the commands that need a channel's attachLock, and the
// viewers' ends (detach, close), each with the viewer lent by its sender.
// The lane's lock guards its queue and whether its thread runs; it is taken
// alone.
#pragma once

#include <cstdint>

#include "session/viewer.h"

// Queues viewer's work (viewer->work) on the lane it belongs to: the lane of
// the command's channel for kSetRate and kGetRate, else of the viewer's
// channel. When no lane thread can be made the work runs on the caller's
// thread.
void SubmitToLane(Viewer* viewer);
