// Host lanes: queued work per channel, run on a thread that lives while the
// lane has work; the last lane runs the closes.
#include "engine/host_lane.h"

#include <atomic>

#include "buffering/channel_table.h"
#include "state/server_state.h"

namespace {

struct HostLane {
    platform::Lock lock;
    Viewer* head GUARDED_BY(lock) = nullptr;
    Viewer* tail GUARDED_BY(lock) = nullptr;
    bool running GUARDED_BY(lock) = false;
    bool stranded GUARDED_BY(lock) = false;  // holds work, but no thread could be had
};

constexpr int32_t kCloseLane = kMaxChannels;

// Made on first use and kept: a lane's lock outlives every viewer.
struct HostLanes {
    HostLanes() {
        for (HostLane& lane : lanes) platform::LockInit(&lane.lock);
    }
    HostLane lanes[kMaxChannels + 1];
    std::atomic<int32_t> stranded{0};
    // Where each lent viewer goes back; one completion serves every viewer.
    std::atomic<LaneDone> done{nullptr};
};

HostLanes& Lanes() {
    static HostLanes all;
    return all;
}

HostLane& LaneFor(const Viewer* v) {
    switch (v->lendWork) {
        case LaneWork::kSetRate:
        case LaneWork::kGetRate:
            return Lanes().lanes[static_cast<uint32_t>(v->command.first) % kMaxChannels];
        case LaneWork::kClose: return Lanes().lanes[kCloseLane];
        default: return Lanes().lanes[static_cast<uint32_t>(v->channel) % kMaxChannels];
    }
}

bool IsEnd(LaneWork work) { return work == LaneWork::kDetach || work == LaneWork::kClose; }

void Enqueue(HostLane& lane, Viewer* v) REQUIRES(lane.lock) {
    v->next = nullptr;
    if (lane.tail != nullptr) {
        lane.tail->next = v;
    } else {
        lane.head = v;
    }
    lane.tail = v;
}

void Queue(Viewer* v);

// Once the server stops, a viewer's steps and commands no longer matter:
// it goes back to be ended.
void Run(Viewer* v) {
    switch (v->lendWork) {
        case LaneWork::kDetach:
            DetachViewer(v);
            if (v->end == SessionEnd::kNoProgress) {
                CloseViewer(v);  // no linger: at once
                return;
            }
            v->lendWork = LaneWork::kClose;
            Queue(v);
            return;
        case LaneWork::kClose: CloseViewer(v); return;
        case LaneWork::kRateStep:
            if (Running()) RunRateStep(&v->rate, v->rateDue, v->ratio);
            break;
        case LaneWork::kGapStep:
            if (Running()) {
                GapStep(&v->rate);
                AskForKeyFrame(v->channel);
            }
            break;
        case LaneWork::kSetRate:
            if (Running()) RateRequest(v->command.first, v->command.second);
            break;
        case LaneWork::kGetRate:
            v->answer = Running() ? ChannelStreamRate(v->command.first) : 0;
            break;
        case LaneWork::kNone: break;
    }
    Lanes().done.load(std::memory_order_acquire)(v);
}

void LaneThread(void* raw) {
    HostLane* lane = static_cast<HostLane*>(raw);
    for (;;) {
        Viewer* v;
        {
            platform::LockGuard hold(&lane->lock);
            v = lane->head;
            if (v == nullptr) {
                lane->running = false;
                return;
            }
            lane->head = v->next;
            if (lane->head == nullptr) lane->tail = nullptr;
        }
        v->next = nullptr;
        Run(v);
    }
}

// Starts the lane's thread when it has none; false when none could be had.
bool Start(HostLane& lane) {
    {
        platform::LockGuard hold(&lane.lock);
        if (lane.running || lane.head == nullptr) return true;
        lane.running = true;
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

// An end, queued whatever comes of its thread.
void Queue(Viewer* v) {
    HostLane& lane = LaneFor(v);
    {
        platform::LockGuard hold(&lane.lock);
        Enqueue(lane, v);
    }
    if (!Start(lane)) Strand(lane);
}

}  // namespace

bool SubmitToLane(Viewer* v, LaneDone done) {
    Lanes().done.store(done, std::memory_order_release);
    if (IsEnd(v->lendWork)) {
        Queue(v);
        return true;
    }
    HostLane& lane = LaneFor(v);
    {
        platform::LockGuard hold(&lane.lock);
        Enqueue(lane, v);
    }
    if (Start(lane)) return true;
    // No thread: the work goes back to the caller, unless a thread started
    // meanwhile took it already.
    platform::LockGuard hold(&lane.lock);
    Viewer** at = &lane.head;
    Viewer* before = nullptr;
    while (*at != nullptr && *at != v) {
        before = *at;
        at = &(*at)->next;
    }
    if (*at == nullptr) return true;
    *at = v->next;
    if (lane.tail == v) lane.tail = before;
    v->next = nullptr;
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

void CloseStrandedViewers() {
    for (HostLane& lane : Lanes().lanes) {
        Viewer* v;
        {
            platform::LockGuard hold(&lane.lock);
            v = lane.head;
            lane.head = nullptr;
            lane.tail = nullptr;
            if (lane.stranded) Lanes().stranded.fetch_sub(1, std::memory_order_relaxed);
            lane.stranded = false;
        }
        while (v != nullptr) {
            Viewer* next = v->next;
            if (v->lendWork == LaneWork::kDetach) DetachViewer(v);
            CloseViewer(v);
            v = next;
        }
    }
}
