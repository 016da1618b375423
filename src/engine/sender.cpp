// The sender loop. One turn of the loop takes the mail (viewers handed over
// or given back), runs the pass clock when due, moves every viewer whose
// channel stored a frame or whose socket is ready, then waits. Work for a
// host lane and the viewers that end are handed on only once the turn is
// through with them.
#include "engine/sender.h"

#include <algorithm>
#include <atomic>

#include "buffering/channel_table.h"
#include "engine/engine_threads.h"
#include "engine/host_lane.h"
#include "engine/viewer_close.h"
#include "engine/viewer_command.h"
#include "engine/viewer_life.h"
#include "engine/viewer_set.h"
#include "engine/viewer_step.h"
#include "state/server_state.h"

namespace {

constexpr int32_t kEventBatch = 256;
// A sender with no viewer waits this long at most between looks.
constexpr uint32_t kIdleWaitMs = 1000;
// How long a failed start waits for the senders it started to end.
constexpr uint32_t kStartUndoMs = 2000;

struct Sender {
    platform::Lock lock;
    Viewer* inbox GUARDED_BY(lock) = nullptr;
    Viewer* returned GUARDED_BY(lock) = nullptr;
    bool running GUARDED_BY(lock) = false;
    std::atomic<bool> quit{false};

    // The sender thread's own.
    ViewerSet set;
    uint32_t seenStored[kMaxChannels] = {};
};

// The senders' locks are made at load and kept; their pollers live from
// InitMobileDll to DestroyMobileDll.
struct Senders {
    Senders() {
        for (Sender& sender : all) platform::LockInit(&sender.lock);
    }
    Sender all[kSenders];
};

Senders& AllSenders() {
    static Senders senders;
    return senders;
}

// A channel stays whole on its home sender, each frame packed once, up to
// this many viewers; beyond, a new viewer goes to the sender that holds the
// fewest, so that one channel's many viewers do not wait on one thread.
constexpr int32_t kWholeChannelViewers = 64;

int32_t Load(const Sender& s) {
    int32_t viewers = 0;
    for (const std::atomic<int32_t>& watching : s.set.watching) {
        viewers += watching.load(std::memory_order_relaxed);
    }
    return viewers;
}

int32_t ChooseSender(int32_t channel) {
    const int32_t home = SenderOf(channel);
    Sender* all = AllSenders().all;
    if (all[home].set.watching[channel].load(std::memory_order_relaxed) < kWholeChannelViewers) {
        return home;
    }
    int32_t best = home;
    int32_t fewest = Load(all[home]);
    for (int32_t i = 0; i < kSenders; ++i) {
        const int32_t load = Load(all[i]);
        if (load < fewest) {
            best = i;
            fewest = load;
        }
    }
    return best;
}

// Puts v in one of s's mailboxes and wakes s; false when s does not run.
bool Deliver(Sender* s, Viewer* v, bool handOver) {
    {
        platform::LockGuard hold(&s->lock);
        if (!s->running) return false;
        Viewer** box = handOver ? &s->inbox : &s->returned;
        v->next = *box;
        *box = v;
    }
    platform::PollerWake(s->set.poller);
    return true;
}

// The lanes' completion: a lent viewer back to its sender, which runs for as
// long as it has viewers lent.
void GiveBack(LaneRequest* request) {
    Viewer* v = request->viewer;
    Deliver(&AllSenders().all[v->sender], v, false);
}

// Hands on what the turn lent or ended. Lent work whose lane has no thread
// ends its viewer instead, which still comes back where its close lingers.
void HandOn(Sender* s) {
    for (Viewer* v : s->set.outbox) {
        if (SubmitToLane(&v->request)) continue;
        EndLent(&s->set, v, SessionEnd::kNoThread);
        SubmitToLane(&v->request);
    }
    s->set.outbox.clear();
}

// Takes the mail; false when the thread ends: the senders were stopped and
// every viewer is gone.
bool CollectMail(Sender* s, uint64_t now) {
    Viewer* inbox;
    Viewer* returned;
    {
        platform::LockGuard hold(&s->lock);
        inbox = s->inbox;
        returned = s->returned;
        s->inbox = nullptr;
        s->returned = nullptr;
        if (inbox == nullptr && returned == nullptr && s->set.held == 0 && s->set.lent == 0 &&
            s->set.closing.empty() && s->quit.load(std::memory_order_acquire)) {
            EmptyStore(&s->set.store);
            s->running = false;
            EngineThreadEnds(EngineThread::kSender);
            return false;
        }
    }
    while (returned != nullptr) {
        Viewer* v = returned;
        returned = v->next;
        v->next = nullptr;
        Return(&s->set, v, now);
    }
    while (inbox != nullptr) {
        Viewer* v = inbox;
        inbox = v->next;
        v->next = nullptr;
        Adopt(&s->set, v, now);
    }
    return true;
}

// Moves the viewers of the channels that stored a frame, or whose viewer
// stopped short, that wait for a frame; the others move when their socket
// takes more.
void MoveFresh(Sender* s, uint64_t now) {
    ViewerSet& set = s->set;
    set.anyUnfinished = false;
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        if (set.watching[channel] == 0) continue;
        const uint32_t stored = ChannelAt(channel).framesStored.load(std::memory_order_seq_cst);
        const bool fresh = stored != s->seenStored[channel] || set.unfinished[channel];
        s->seenStored[channel] = stored;
        set.unfinished[channel] = false;
        if (!fresh) continue;
        EachOf(&set, channel, [&](Viewer* v) {
            if (v->phase != Phase::kLeaving && (v->interest & platform::kPollWritable) == 0) {
                Advance(&set, v, now);
            }
        });
    }
}

void SenderThread(void* raw) {
    Sender* s = static_cast<Sender*>(raw);
    ViewerSet& set = s->set;
    platform::PollEvent events[kEventBatch];
    uint64_t nextPass = platform::MonotonicMs() + kPassMs;
    for (;;) {
        uint64_t now = platform::MonotonicMs();
        // The thread's last touch of the sender is inside CollectMail's hold.
        if (!CollectMail(s, now)) return;
        RetryLanes();
        uint32_t timeout = kIdleWaitMs;
        if (!Running()) {
            // Everything it holds ends, and no close waits; what the lanes
            // hold comes back.
            EachInSet(&set, [&](Viewer* v) { End(&set, v); });
            CloseAllNow(&set);
            HandOn(s);
            // Once nothing is out, the next turn ends the thread.
            timeout = set.lent > 0 ? kPassMs : 0;
        } else if (set.held > 0 || set.lent > 0 || !set.closing.empty()) {
            if (now >= nextPass) {
                ++set.passes;
                EachInSet(&set, [&](Viewer* v) { Pass(&set, v, now); });
                ClosingPasses(&set, now);
                nextPass += kPassMs;
                if (nextPass <= now) nextPass = now + kPassMs;
            }
            const uint64_t nextLeave = EndPauses(&set, now);
            MoveFresh(s, now);
            HandOn(s);
            timeout = set.anyUnfinished ? 0 : platform::MsUntil(std::min(nextPass, nextLeave));
        } else {
            // Nobody to send to: the spare images go too.
            EmptyStore(&set.store);
            nextPass = now + kPassMs;
        }
        const int32_t ready = platform::PollerWait(set.poller, events, kEventBatch, timeout);
        now = platform::MonotonicMs();
        for (int32_t i = 0; i < ready; ++i) {
            Viewer* v = reinterpret_cast<Viewer*>(static_cast<uintptr_t>(events[i].token));
            if (v->phase == Phase::kClosing) {
                ClosingReady(&set, v, now);
                continue;
            }
            if (!InSet(v)) continue;  // ended or lent in this turn
            if ((events[i].events & platform::kPollReadable) != 0) ReadCommands(v);
            Advance(&set, v, now);
        }
        HandOn(s);
    }
}

bool Runs(Sender& s) {
    platform::LockGuard hold(&s.lock);
    return s.running;
}

}  // namespace

int32_t SenderOf(int32_t channel) {
    return static_cast<int32_t>(static_cast<uint32_t>(channel) % kSenders);
}

bool StartSenders() {
    static_assert(kSenders <= kMaxStoredWakes, "every sender has its bit");
    OpenLanes(GiveBack);
    bool started = true;
    for (int32_t i = 0; i < kSenders; ++i) {
        Sender& s = AllSenders().all[i];
        s.set.index = i;
        if (s.set.poller == platform::kInvalidPoller) s.set.poller = platform::PollerOpen();
        if (s.set.poller == platform::kInvalidPoller) started = false;
    }
    for (Sender& s : AllSenders().all) {
        if (!started) break;
        s.quit.store(false, std::memory_order_release);
        {
            platform::LockGuard hold(&s.lock);
            s.running = true;
            EngineThreadBegins(EngineThread::kSender);
        }
        if (!platform::StartThread(SenderThread, &s)) {
            platform::LockGuard hold(&s.lock);
            s.running = false;
            EngineThreadEnds(EngineThread::kSender);
            started = false;
        }
    }
    if (started) {
        for (int32_t i = 0; i < kSenders; ++i) {
            channelTable.storedWakes[i].store(AllSenders().all[i].set.poller,
                                              std::memory_order_release);
        }
        return true;
    }
    // Those that started end again before their pollers close.
    WakeSenders();
    for (uint32_t waited = 0; waited < kStartUndoMs; waited += 10) {
        bool any = platform::ActiveThreads() > 0;
        for (Sender& s : AllSenders().all) any = any || Runs(s);
        if (!any) break;
        platform::SleepMs(10);
    }
    DeleteSenders();
    return false;
}

void WakeSenders() {
    for (Sender& s : AllSenders().all) {
        s.quit.store(true, std::memory_order_release);
        if (s.set.poller != platform::kInvalidPoller) platform::PollerWake(s.set.poller);
    }
}

void DeleteSenders() {
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        ChannelAt(channel).wakeSenders.store(0, std::memory_order_release);
    }
    for (std::atomic<platform::Poller>& wake : channelTable.storedWakes) {
        wake.store(platform::kInvalidPoller, std::memory_order_release);
    }
    for (Sender& s : AllSenders().all) {
        if (s.set.poller != platform::kInvalidPoller) platform::PollerClose(s.set.poller);
        s.set.poller = platform::kInvalidPoller;
    }
}

bool HandOver(Viewer* viewer) {
    viewer->setIndex = -1;
    viewer->sender = ChooseSender(viewer->channel);
    return Deliver(&AllSenders().all[viewer->sender], viewer, true);
}
