// The link model: acknowledgements, the rate they come at, the hold-back
// and progress by bytes.
#include "engine/link_watch.h"

#include <algorithm>

namespace {

uint64_t OldestAtMs(const LinkWatch* w) { return w->onTheirWay[w->oldestEnd].atMs; }

// Folds a sample of bytes per span into the rate.
void FoldRate(LinkWatch* w, uint64_t bytes, uint64_t spanMs) {
    const uint64_t sample = bytes * 1000 / std::max<uint64_t>(spanMs, 1);
    const uint64_t rate =
        w->ackedPerSecond == 0 ? sample : (3 * static_cast<uint64_t>(w->ackedPerSecond) + sample) / 4;
    w->ackedPerSecond = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
}

// The system's acknowledgements over the window.
void MeasureAcks(LinkWatch* w, uint64_t now) {
    if (w->windowFromMs == 0) {
        w->windowAcked = w->acked;
        w->windowFromMs = now;
        return;
    }
    const uint64_t span = now - w->windowFromMs;
    if (span < kAckWindowMs) return;
    FoldRate(w, w->acked - std::min(w->acked, w->windowAcked), span);
    w->windowAcked = w->acked;
    w->windowFromMs = now;
}

// The least the phone can have acknowledged: a socket holds no more than
// its capacity.
uint64_t LeastAcked(const LinkWatch* w) {
    return w->bytesOut - std::min<uint64_t>(w->bytesOut, w->capacity);
}

// The estimate where the system does not tell. Until a send was cut short
// nothing says the socket ever filled: what it took is taken as gone. A
// short send finds it holding its capacity, which drains from then on at
// the rate measured while it was full.
uint64_t EstimatedAcked(LinkWatch* w, uint64_t now) {
    if (w->capacity == 0 || w->estimatedAtMs == 0) return w->bytesOut;
    const uint64_t drained = static_cast<uint64_t>(w->ackedPerSecond) * (now - w->estimatedAtMs) / 1000;
    return std::min(w->bytesOut, std::max(w->acked + drained, LeastAcked(w)));
}

void ForgetAcknowledged(LinkWatch* w) {
    while (w->endsHeld > 0 && w->onTheirWay[w->oldestEnd].end <= w->acked) {
        w->oldestEnd = (w->oldestEnd + 1) % kTrackedFrames;
        --w->endsHeld;
    }
}

bool FullAtRate(const LinkWatch* w, uint64_t unacked) {
    return unacked * 1000 >= static_cast<uint64_t>(w->ackedPerSecond) * kLinkFullMs;
}

// LinkFull from what is known now, without asking.
bool KnownFull(const LinkWatch* w, uint64_t now) {
    if (w->endsHeld < 2) return false;
    if (w->ackedPerSecond == 0) {
        // The library's estimate without a rate says nothing of time.
        return w->told && now - OldestAtMs(w) >= kLinkFullMs;
    }
    return FullAtRate(w, LinkUnacked(w));
}

}  // namespace

void LinkBegin(LinkWatch* w, uint64_t now, int64_t acked, uint32_t capacity) {
    *w = LinkWatch{};
    w->movedAtMs = now;
    w->told = acked >= 0;
    w->ackedBase = acked;
    w->capacity = capacity;
}

void LinkTook(LinkWatch* w, uint32_t taken, uint32_t offered, uint64_t now) {
    if (taken > 0) {
        w->bytesOut += taken;
        w->movedAtMs = now;
    }
    if (w->told || w->capacity == 0) return;
    if (taken < offered) {
        if (!w->full) {
            w->full = true;
            w->fullFromMs = now;
            w->fullFromOut = w->bytesOut;
        } else if (now - w->fullFromMs >= kAckWindowMs) {
            FoldRate(w, w->bytesOut - w->fullFromOut, now - w->fullFromMs);
            w->fullFromMs = now;
            w->fullFromOut = w->bytesOut;
        }
        w->acked = LeastAcked(w);
        w->estimatedAtMs = now;
    } else if (w->full) {
        // It had room for all of it: the run is over, and what it took
        // since it filled is what left meanwhile.
        w->full = false;
        FoldRate(w, w->bytesOut - w->fullFromOut, now - w->fullFromMs);
        w->acked = LeastAcked(w);
        w->estimatedAtMs = now;
    }
}

void LinkFrameOut(LinkWatch* w, uint64_t end, uint64_t now) {
    if (w->endsHeld == kTrackedFrames) {
        w->oldestEnd = (w->oldestEnd + 1) % kTrackedFrames;
        --w->endsHeld;
    }
    w->onTheirWay[(w->oldestEnd + w->endsHeld) % kTrackedFrames] = FrameOut{end, now};
    ++w->endsHeld;
}

void LinkLook(LinkWatch* w, const AckSource& source, uint64_t now) {
    w->lookedAtMs = now;
    w->bytesOutAtLook = w->bytesOut;
    if (w->told) {
        const int64_t count = source.count(source.context);
        if (count >= 0) {
            const uint64_t since = static_cast<uint64_t>(std::max<int64_t>(count - w->ackedBase, 0));
            const uint64_t acked = std::min(w->bytesOut, since);
            if (acked > w->acked) {
                w->acked = acked;
                w->movedAtMs = now;
            }
            MeasureAcks(w, now);
            ForgetAcknowledged(w);
            return;
        }
        w->told = false;  // it stopped telling: the library's own counts from here
    }
    w->acked = EstimatedAcked(w, now);
    if (w->estimatedAtMs != 0) w->estimatedAtMs = now;
    ForgetAcknowledged(w);
}

uint64_t LinkUnacked(const LinkWatch* w) { return w->bytesOut - std::min(w->bytesOut, w->acked); }

bool LinkFull(LinkWatch* w, const AckSource& source, uint64_t now) {
    if (w->endsHeld < 2) return false;
    // What was known at the last look, with all sent since still on its way,
    // tells without asking when the link cannot be full.
    if (w->ackedPerSecond == 0) {
        // Not measured yet: a frame out for a window's length is worth a look.
        if (now - OldestAtMs(w) < kAckWindowMs) return false;
    } else if (!FullAtRate(w, LinkUnacked(w) + (w->bytesOut - w->bytesOutAtLook))) {
        return false;
    }
    LinkLook(w, source, now);
    return KnownFull(w, now);
}

LinkGate LinkBeforeFrame(LinkWatch* w, const AckSource& source, uint64_t now) {
    if (LinkFull(w, source, now)) {
        w->heldBack = true;
        return LinkGate::kHold;
    }
    if (!w->heldBack) return LinkGate::kTake;
    w->heldBack = false;
    return LinkGate::kFromNewest;
}

uint32_t LinkWaitingFrames(LinkWatch* w, const AckSource& source, uint64_t now,
                           bool frameInProgress) {
    const bool oldestWaits = w->endsHeld > 0 && now - OldestAtMs(w) >= kInFlightMs;
    if (oldestWaits && now - w->lookedAtMs >= kLookEveryMs) LinkLook(w, source, now);
    uint32_t waiting = 0;
    while (waiting < static_cast<uint32_t>(w->endsHeld) &&
           now - w->onTheirWay[(w->oldestEnd + waiting) % kTrackedFrames].atMs >= kInFlightMs) {
        ++waiting;
    }
    // The last frame read counts in the ring's figure; once the socket has
    // all of it, it may be among the waiting ones too.
    if (waiting > 0 && waiting == static_cast<uint32_t>(w->endsHeld) && !frameInProgress) {
        --waiting;
    }
    return waiting;
}

LinkPass LinkOnPass(LinkWatch* w, const AckSource& source, uint64_t now, bool bytesDue) {
    if (w->heldBack) {
        // Its frames wait for the phone's acknowledgements, which are its
        // progress; once they leave room, it need not wait for the next
        // frame to read on.
        if (now - w->lookedAtMs >= kLookEveryMs) LinkLook(w, source, now);
        if (!KnownFull(w, now)) return LinkPass::kFree;
        return LinkStalled(w, now) ? LinkPass::kStalled : LinkPass::kMoving;
    }
    if (!bytesDue) return LinkPass::kWaitsForFrame;
    if (!LinkStalled(w, now)) return LinkPass::kMoving;
    // Acknowledgements that made room the socket has not reported yet are
    // progress too.
    if (now - w->lookedAtMs >= kLookEveryMs) LinkLook(w, source, now);
    return LinkStalled(w, now) ? LinkPass::kTrySend : LinkPass::kMoving;
}

bool LinkStalled(const LinkWatch* w, uint64_t now) { return now - w->movedAtMs >= kStalledSendMs; }

void LinkBytesDue(LinkWatch* w, uint64_t now) { w->movedAtMs = now; }
