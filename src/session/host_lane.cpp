// Host lanes: queued work per channel, run on a thread that lives while the
// queue has work.
#include "session/host_lane.h"

#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "session/stream_sender.h"

namespace {

struct HostLane {
    platform::Lock lock;
    Viewer* head GUARDED_BY(lock) = nullptr;
    Viewer* tail GUARDED_BY(lock) = nullptr;
    bool running GUARDED_BY(lock) = false;
};

// Made on first use and kept: a lane's lock outlives every viewer.
struct HostLanes {
    HostLanes() {
        for (HostLane& lane : lanes) platform::LockInit(&lane.lock);
    }
    HostLane lanes[kMaxChannels];
};

HostLane& LaneOf(int32_t channel) {
    static HostLanes all;
    return all.lanes[static_cast<uint32_t>(channel) % kMaxChannels];
}

// Once the server stops, a viewer's steps and commands no longer matter: it
// goes back to be ended.
void Run(Viewer* viewer) {
    switch (viewer->work) {
        case LaneWork::kEnd:
            DetachViewer(viewer);
            CloseViewer(viewer);
            return;
        case LaneWork::kBacklogStep:
            if (Running()) BacklogStep(&viewer->rate, viewer->ratio);
            break;
        case LaneWork::kCalmStep:
            if (Running()) CalmStep(&viewer->rate);
            break;
        case LaneWork::kGapStep:
            if (Running()) {
                GapStep(&viewer->rate);
                AskForKeyFrame(viewer->channel);
            }
            break;
        case LaneWork::kSetRate:
            if (Running()) RateRequest(viewer->command.first, viewer->command.second);
            break;
        case LaneWork::kGetRate:
            viewer->answer = Running() ? ChannelStreamRate(viewer->command.first) : 0;
            break;
        case LaneWork::kNone: break;
    }
    GiveBack(viewer);
}

void LaneThread(void* raw) {
    HostLane* lane = static_cast<HostLane*>(raw);
    for (;;) {
        Viewer* viewer;
        {
            platform::LockGuard hold(&lane->lock);
            viewer = lane->head;
            if (viewer == nullptr) {
                lane->running = false;
                return;
            }
            lane->head = viewer->next;
            if (lane->head == nullptr) lane->tail = nullptr;
        }
        viewer->next = nullptr;
        Run(viewer);
    }
}

}  // namespace

void SubmitToLane(Viewer* viewer) {
    const bool named =
        viewer->work == LaneWork::kSetRate || viewer->work == LaneWork::kGetRate;
    HostLane& lane = LaneOf(named ? viewer->command.first : viewer->channel);
    viewer->next = nullptr;
    {
        platform::LockGuard hold(&lane.lock);
        if (lane.tail != nullptr) {
            lane.tail->next = viewer;
        } else {
            lane.head = viewer;
        }
        lane.tail = viewer;
        if (lane.running) return;
        lane.running = true;
    }
    if (platform::StartThread(LaneThread, &lane)) return;
    // No thread: this one drains the lane.
    LaneThread(&lane);
}
