// Host lanes: one per channel, a thread that keeps running while its channel
// is watched and its work comes, so that a host procedure that takes long
// holds up only the viewers waiting for that channel's steps, and no step
// starts a thread of its own. A lane runs, in order, the requests handed to
// it: the rate steps, the commands that need a channel's attachLock, and the
// viewers' detach, each with its viewer lent by its sender; it hands a done
// request back through the completion the lanes were opened with. Each
// lane's lock guards its queue and whether its thread runs (lock order:
// platform/thread_annotations.h).
#pragma once

#include <cstdint>

#include "engine/rate_control.h"
#include "engine/stream_commands.h"

struct Viewer;

// What a host lane does for a viewer.
enum class LaneWork : uint8_t {
    kRateStep,  // the rate step its pass found due
    kGapStep,   // the step of a loss, and the key-frame request after it
    kSetRate,   // RateRequest for the command's channel
    kGetRate,   // the command's channel's stream rate
    kDetach,    // the viewer's end: detach, then its close (lingers: at its sender)
};

// One piece of work for a lane, with what it needs and what it answers. A
// viewer holds one, filled in when it is lent; from its hand-over to the
// lane until it comes back, the request and its viewer are the lane's.
struct LaneRequest {
    LaneWork work = LaneWork::kDetach;
    Viewer* viewer = nullptr;
    RateStepDue rateDue = RateStepDue::kNone;  // kRateStep: the step due, at the ratio measured
    float ratio = 0;
    StreamCommand command = {};  // kSetRate and kGetRate
    uint32_t answer = 0;         // kGetRate: the rate, filled in by the lane
    LaneRequest* next = nullptr;  // in its lane's queue
};

// How a lane hands a request back once its work is done.
using LaneDone = void (*)(LaneRequest* request);

// Gives the lanes the completion they hand every done request to; once, by
// InitMobileDll's start of the senders, while no lane thread runs.
void OpenLanes(LaneDone done);

// Queues the request on the lane it belongs to: the lane of the command's
// channel for kSetRate and kGetRate, else the lane of the viewer's channel.
// It goes to the completion after its work; after kDetach only when the
// viewer's close lingers, else the lane closes the viewer at once, once its
// queue is through.
// False, with the request still the caller's, when the work is lent work and
// no thread could be had for its lane; a detach is always taken, and waits
// for a thread when none could be had.
bool SubmitToLane(LaneRequest* request);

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
