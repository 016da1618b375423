// A viewer's entry steps.
#include "engine/viewer_step.h"

#include <algorithm>

#include "engine/viewer_close.h"
#include "engine/viewer_command.h"
#include "engine/viewer_life.h"
#include "engine/viewer_read.h"
#include "engine/viewer_send.h"
#include "state/server_state.h"

namespace {

constexpr int32_t kIdlePassLimit = 500;

// How many frames the viewer is behind the ring's newest: those the ring
// holds after the last one it read, and those that went to its socket so
// long ago that they wait behind a slow link, not merely for a round trip.
uint32_t Backlog(Viewer* v, const FrameRing* ring, uint64_t now) {
    const uint32_t inRing =
        RingBacklog(ring->writeIndex.load(std::memory_order_relaxed), v->rate.lastIndex);
    const uint32_t waiting = LinkWaitingFrames(&v->link, AcksOf(v), now, v->image != nullptr);
    return std::min(inRing + waiting, kRingSlots - 1);
}

// What the pass does about what the link model found; false when the
// viewer ended, left the set or now leaves.
bool ActOnLink(ViewerSet* set, Viewer* v, LinkPass link, uint64_t now) {
    // No send of a frame tells that a phone held back closed or reset its
    // connection meanwhile: an empty one does.
    if (v->link.heldBack && v->readsEnded && platform::SocketSend(v->connection, v->reply, 0) < 0) {
        End(set, v, SessionEnd::kPhoneClosed);
        return false;
    }
    switch (link) {
        case LinkPass::kWaitsForFrame:
        case LinkPass::kMoving: return true;
        case LinkPass::kStalled: End(set, v, SessionEnd::kNoProgress); return false;
        case LinkPass::kFree:
            Advance(set, v, now);
            return v->phase == Phase::kStreaming;
        case LinkPass::kTrySend:
            // Writability is reported only once much of the socket's buffer
            // is free, which a phone that reads slowly may take longer than
            // the time-out to free: one more send tells whether it reads.
            Advance(set, v, now);
            if (v->phase != Phase::kStreaming) return false;
            if (HasBytesDue(v) && LinkStalled(&v->link, now)) {
                End(set, v, SessionEnd::kNoProgress);
                return false;
            }
            return true;
    }
    return true;
}

// A new pass of the viewer: it may take one command again, and the passes
// since it was last counted, those it spent at a lane among them, are this
// pass's share of its idle count.
int32_t BeginPass(ViewerSet* set, Viewer* v) {
    const uint32_t passes = set->passes - v->passCounted;
    v->passCounted = set->passes;
    if (v->tookCommand) {
        v->tookCommand = false;
        SetInterest(set, v);
    }
    return static_cast<int32_t>(std::min<uint32_t>(passes, kIdlePassLimit + 1));
}

}  // namespace

void Advance(ViewerSet* set, Viewer* v, uint64_t now) {
    if (!InSet(v)) return;  // lent or ended earlier in this turn
    for (int32_t frames = 0;;) {
        if (!FlushImage(set, v, now, &frames)) break;
        if (!FlushReply(v, now)) break;
        if (v->phase == Phase::kLeaving) break;
        if (v->commandCount > 0) {
            if (!HandleCommand(set, v, now)) return;
            continue;
        }
        if (frames >= kFramesInARow) {
            set->anyUnfinished = true;
            set->unfinished[v->channel] = true;
            break;
        }
        if (!ReadNext(set, v, now)) break;
        ++frames;
    }
    if (InSet(v)) SetInterest(set, v);
}

void Pass(ViewerSet* set, Viewer* v, uint64_t now) {
    switch (v->phase) {
        case Phase::kStreaming: break;
        case Phase::kLeaving:  // its pause is a timer of its own
        case Phase::kOpening:
        case Phase::kLent:
        case Phase::kEnded:
        case Phase::kClosing: return;
    }
    const int32_t passes = BeginPass(set, v);
    const LinkPass link = LinkOnPass(&v->link, AcksOf(v), now, HasBytesDue(v));
    if (!ActOnLink(set, v, link, now)) return;
    if (link == LinkPass::kWaitsForFrame) {
        // Only a viewer that waits for a frame is idle.
        if (v->idlePasses > kIdlePassLimit) {
            End(set, v, SessionEnd::kIdleLimit);
            return;
        }
        v->idlePasses += passes;
    }
    const FrameRing* ring = RingOf(v);
    if (ring == nullptr) {
        End(set, v);
        return;
    }
    // A viewer that joined is sent the frames since the last key frame at
    // once: those are not a lag that a lower rate would mend, for it or for
    // the channel's other viewers.
    if (v->lastSequence < v->joinedAtSequence && now - v->joinedAtMs < kJoinCatchUpMs) return;
    const float ratio = BacklogRatio(Backlog(v, ring, now));
    const RateStepDue due = RatePassStep(&v->rate, ratio);
    if (due == RateStepDue::kNone) return;
    Lend(set, v, {.work = LaneWork::kRateStep, .rateDue = due, .ratio = ratio});
}

void Adopt(ViewerSet* set, Viewer* v, uint64_t now) {
    Arrive(set, v);
    if (!platform::SocketSetBlocking(v->connection, false)) {
        End(set, v);
        return;
    }
    // The platform's buffer for a streaming socket saves the sender waits
    // for writability where they are dear; a local phone's fast link takes a
    // larger one, and a remote one whose acknowledgements the system does not
    // count a small one.
    // Such a remote phone's sends are cut to the buffer's size too: a system
    // takes a send whole while its buffer is not full.
    const int64_t acked = platform::SocketBytesAcked(v->connection);
    const int32_t buffer = platform::StreamingSendBuffer(v->remote, acked >= 0);
    if (buffer > 0) platform::SocketSetSendBuffer(v->connection, buffer);
    // Only those are estimated: a local phone's link is fast, and a large
    // buffer that a crowded sender fills for a moment says nothing of it.
    const uint32_t sendLimit = acked < 0 && v->remote && buffer > 0 ? static_cast<uint32_t>(buffer) : 0;
    const uint32_t capacity =
        sendLimit > 0 ? static_cast<uint32_t>(platform::SocketSendCapacity(v->connection)) + sendLimit
                      : 0;
    LinkBegin(&v->link, now, acked, capacity, sendLimit);
    StartFromLiveIfLong(v);
    Advance(set, v, now);
}

void Return(ViewerSet* set, Viewer* v, uint64_t now) {
    switch (v->phase) {
        case Phase::kEnded: StartClosing(set, v, now); return;
        case Phase::kLent: break;
        case Phase::kOpening:
        case Phase::kStreaming:
        case Phase::kLeaving:
        case Phase::kClosing: return;  // only a lent or ended viewer comes back
    }
    ComeBack(set, v);
    // The time at the lane was the host's, not the phone's.
    if (HasBytesDue(v) || v->link.heldBack) LinkBytesDue(&v->link, now);
    AnswerFromLane(v, now);
    if (!Running()) {
        End(set, v);
        return;
    }
    Advance(set, v, now);
}

uint64_t EndPauses(ViewerSet* set, uint64_t now) {
    uint64_t next = UINT64_MAX;
    if (set->leaving == 0) return next;
    EachInSet(set, [&](Viewer* v) {
        if (v->phase != Phase::kLeaving) return;
        if (now < v->leaveAtMs) {
            next = std::min(next, v->leaveAtMs);
        } else {
            // Its reply sent or not: what is left goes out as it closes.
            End(set, v);
        }
    });
    return next;
}
