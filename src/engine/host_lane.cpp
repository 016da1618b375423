// Host lanes: queued work per channel, run on a thread that waits for more
// while its channel is watched and ends a while after it is not.
#include "engine/host_lane.h"

#include <atomic>

#include "buffering/channel_table.h"
#include "engine/engine_threads.h"
#include "engine/frame_image.h"
#include "engine/viewer.h"
#include "state/server_state.h"

namespace {

// A lane whose channel nobody watches keeps its thread this long after its
// last work, so that commands naming an unwatched channel start no thread
// each; a watched channel's lane looks this often whether it still is.
constexpr uint32_t kLaneIdleMs = 2000;

struct HostLane {
    platform::Lock lock;
    LaneRequest* head GUARDED_BY(lock) = nullptr;
    LaneRequest* tail GUARDED_BY(lock) = nullptr;
    bool running GUARDED_BY(lock) = false;
    bool stranded GUARDED_BY(lock) = false;  // holds work, but no thread could be had
    // Set when work is queued for a running thread, and at the stop.
    platform::Event work;
    int32_t channel = 0;
};

// Made on first use and kept: a lane's lock outlives every viewer and every
// thread. Its event lives from InitMobileDll to the DestroyMobileDll that
// finds no library thread left (eventsMade, host threads only).
struct HostLanes {
    HostLanes() {
        for (int32_t i = 0; i < kMaxChannels; ++i) {
            platform::LockInit(&lanes[i].lock);
            lanes[i].channel = i;
        }
    }
    HostLane lanes[kMaxChannels];
    bool eventsMade = false;
    std::atomic<int32_t> stranded{0};
    // Where every lane hands its done requests; given once by OpenLanes.
    std::atomic<LaneDone> done{nullptr};
};

HostLanes& Lanes() {
    static HostLanes all;
    return all;
}

HostLane& LaneFor(const LaneRequest* r) {
    switch (r->work) {
        case LaneWork::kSetRate:
        case LaneWork::kGetRate:
            return Lanes().lanes[static_cast<uint32_t>(r->command.first) % kMaxChannels];
        default: return Lanes().lanes[static_cast<uint32_t>(r->viewer->channel) % kMaxChannels];
    }
}

void Enqueue(HostLane& lane, LaneRequest* r) REQUIRES(lane.lock) {
    r->next = nullptr;
    if (lane.tail != nullptr) {
        lane.tail->next = r;
    } else {
        lane.head = r;
    }
    lane.tail = r;
}

// Once the server stops, a viewer's steps and commands no longer matter:
// it goes back to be ended. True when the viewer is detached and the lane's
// to close.
bool Run(LaneRequest* r) {
    Viewer* v = r->viewer;
    switch (r->work) {
        case LaneWork::kDetach:
            DetachViewer(v);
            if (!LingersAtClose(v->end)) return true;
            break;
        case LaneWork::kRateStep:
            if (Running()) RunRateStep(&v->rate, r->rateDue, r->ratio);
            break;
        case LaneWork::kGapStep:
            if (Running()) {
                GapStep(&v->rate);
                AskForKeyFrame(v->channel);
            }
            break;
        case LaneWork::kSetRate:
            if (Running()) RateRequest(r->command.first, r->command.second);
            break;
        case LaneWork::kGetRate:
            r->answer = Running() ? ChannelStreamRate(r->command.first) : 0;
            break;
    }
    Lanes().done.load(std::memory_order_acquire)(r);
    return false;
}

void CloseAll(LaneRequest** list) {
    while (*list != nullptr) {
        Viewer* v = (*list)->viewer;
        *list = (*list)->next;
        CloseViewer(v, CloseAtOnce(v->end));
    }
}

// Whether an idle lane's thread waits for more work: while the server runs
// and its channel is watched, or was worked for lately.
bool KeepsThread(const HostLane& lane, uint64_t idleSince) {
    if (!Running()) return false;
    if (ChannelAt(lane.channel).ring.load(std::memory_order_relaxed) != nullptr) return true;
    return platform::MonotonicMs() - idleSince < kLaneIdleMs;
}

// Counted from its first line to its last, inside the span in which
// ActiveThreads counts it, so that the library's threads less its lanes
// never shows fewer than the others. The viewers it detaches that close at
// once are closed when its queue is empty: a burst of phones that left is
// detached, and counted gone, before any of their closes.
void LaneThread(void* raw) {
    HostLane* lane = static_cast<HostLane*>(raw);
    EngineThreadBegins(EngineThread::kLane);
    uint64_t idleSince = platform::MonotonicMs();
    LaneRequest* toClose = nullptr;
    for (;;) {
        LaneRequest* r;
        {
            platform::LockGuard hold(&lane->lock);
            r = lane->head;
            if (r != nullptr) {
                lane->head = r->next;
                if (lane->head == nullptr) lane->tail = nullptr;
            } else if (toClose == nullptr && !KeepsThread(*lane, idleSince)) {
                lane->running = false;
                EngineThreadEnds(EngineThread::kLane);
                return;
            }
        }
        if (r == nullptr) {
            if (toClose != nullptr) {
                CloseAll(&toClose);
            } else {
                platform::EventWait(&lane->work, kLaneIdleMs);
            }
            continue;
        }
        r->next = nullptr;
        if (Run(r)) {
            r->next = toClose;
            toClose = r;
        }
        idleSince = platform::MonotonicMs();
    }
}

// Starts the lane's thread when it has none, or wakes it; false when none
// could be had.
bool Start(HostLane& lane) {
    bool wake = false;
    {
        platform::LockGuard hold(&lane.lock);
        if (lane.head == nullptr) return true;
        if (lane.running) {
            // The thread cannot end while the queue holds this work.
            wake = true;
        } else {
            lane.running = true;
        }
    }
    if (wake) {
        platform::EventSet(&lane.work);
        return true;
    }
    if (platform::StartThread(LaneThread, &lane)) return true;
    platform::LockGuard hold(&lane.lock);
    lane.running = false;
    return false;
}

void Strand(HostLane& lane) {
    platform::LockGuard hold(&lane.lock);
    if (lane.stranded) return;
    lane.stranded = true;
    Lanes().stranded.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void OpenLanes(LaneDone done) { Lanes().done.store(done, std::memory_order_release); }

bool SubmitToLane(LaneRequest* r) {
    HostLane& lane = LaneFor(r);
    {
        platform::LockGuard hold(&lane.lock);
        Enqueue(lane, r);
    }
    if (Start(lane)) return true;
    if (r->work == LaneWork::kDetach) {
        Strand(lane);  // an end waits for a thread
        return true;
    }
    // No thread: the work goes back to the caller, unless a thread started
    // meanwhile took it already.
    platform::LockGuard hold(&lane.lock);
    LaneRequest** at = &lane.head;
    LaneRequest* before = nullptr;
    while (*at != nullptr && *at != r) {
        before = *at;
        at = &(*at)->next;
    }
    if (*at == nullptr) return true;
    *at = r->next;
    if (lane.tail == r) lane.tail = before;
    r->next = nullptr;
    if (lane.head != nullptr && !lane.running && !lane.stranded) {
        lane.stranded = true;
        Lanes().stranded.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

void RetryLanes() {
    if (Lanes().stranded.load(std::memory_order_relaxed) == 0) return;
    for (HostLane& lane : Lanes().lanes) {
        {
            platform::LockGuard hold(&lane.lock);
            if (!lane.stranded) continue;
            lane.stranded = false;
            Lanes().stranded.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!Start(lane)) Strand(lane);
    }
}

void MakeLaneEvents() {
    if (Lanes().eventsMade) return;
    for (HostLane& lane : Lanes().lanes) platform::EventInit(&lane.work);
    Lanes().eventsMade = true;
}

void WakeLanes() {
    if (!Lanes().eventsMade) return;
    for (HostLane& lane : Lanes().lanes) platform::EventSet(&lane.work);
}

void DeleteLaneEvents() {
    if (!Lanes().eventsMade) return;
    for (HostLane& lane : Lanes().lanes) platform::EventDelete(&lane.work);
    Lanes().eventsMade = false;
}

void CloseStrandedViewers() {
    ImageStore images{};
    for (HostLane& lane : Lanes().lanes) {
        LaneRequest* r;
        {
            platform::LockGuard hold(&lane.lock);
            r = lane.head;
            lane.head = nullptr;
            lane.tail = nullptr;
            if (lane.stranded) Lanes().stranded.fetch_sub(1, std::memory_order_relaxed);
            lane.stranded = false;
        }
        while (r != nullptr) {
            LaneRequest* next = r->next;
            Viewer* v = r->viewer;
            if (r->work == LaneWork::kDetach) DetachViewer(v);
            // No thread runs: the image's count is this thread's to change.
            if (v->image != nullptr) DropImage(&images, v->image);
            v->image = nullptr;
            CloseViewer(v, CloseHow::kFlush);
            r = next;
        }
    }
    EmptyStore(&images);
}
