// Host lanes: one per channel, a thread that keeps running while its channel
// is watched and its work comes, so that a host procedure that takes long
// holds up only the viewers waiting for that channel's steps, and no step
// starts a thread of its own. A lane runs, in order, the rate steps, the
// commands that need a channel's attachLock, and the viewers' detach, each
// with the viewer lent by its sender, which it hands back when done. Each
// lane's lock guards its queue and whether its thread runs; it is taken
// alone.
#pragma once

#include "engine/viewer.h"

// How a lane hands a lent viewer back once its work is done.
using LaneDone = void (*)(Viewer* viewer);

// Queues viewer->lendWork on the lane it belongs to: the lane of the
// command's channel for kSetRate and kGetRate, else the lane of the viewer's
// channel. The viewer goes to done after its work; after kDetach only when
// its close lingers, else the lane closes it at once.
// False, with the viewer still the caller's, when the work is lent work and
// no thread could be had for its lane; a detach is always taken, and waits
// for a thread when none could be had.
bool SubmitToLane(Viewer* viewer, LaneDone done);

// Starts the threads of lanes that hold work but could not start one.
// Cheap when there are none.
void RetryLanes();

// Makes the lanes' events, which their threads wait on. InitMobileDll
// calls it before any lane can be given work.
void MakeLaneEvents();

// Wakes every lane's thread to see the server's stop: each ends once its
// queue is empty. StopServer calls it.
void WakeLanes();

// Deletes the lanes' events: on Windows they are system objects, which
// every load and unload of the library would leave behind. InitMobileDll's
// failure and DestroyMobileDll call it once no library thread runs.
void DeleteLaneEvents();

// DestroyMobileDll, once no library thread runs: closes the viewers left in
// lanes that never had a thread, with no host call.
void CloseStrandedViewers();
