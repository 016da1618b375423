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

// Whether the library's own counts say anything: a send cut short lately
// found the socket full. Until the rate at which it drains is known, what
// it held stays.
bool Estimating(const LinkWatch* w, uint64_t now) {
    return w->capacity > 0 && w->fullAtMs != 0 && now - w->fullAtMs < kFullEvidenceMs;
}

// The estimate where the system does not tell: a socket found full holds
// its capacity, which drains from then on at the measured rate. Without
// such evidence, what the socket took is taken as gone.
uint64_t EstimatedAcked(const LinkWatch* w, uint64_t now) {
    if (!Estimating(w, now)) return w->bytesOut;
    const uint64_t drained =
        static_cast<uint64_t>(w->ackedPerSecond) * (now - w->estimatedAtMs) / 1000;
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
    // Only a send tells whether a link that the library estimates still
    // moves: one that has not moved for the stall limit is tried again.
    if (!w->told) {
        return Estimating(w, now) && w->ackedPerSecond > 0 && !LinkStalled(w, now) &&
               FullAtRate(w, LinkUnacked(w));
    }
    if (w->ackedPerSecond == 0) return now - OldestAtMs(w) >= kLinkFullMs;
    return FullAtRate(w, LinkUnacked(w));
}

}  // namespace

void LinkBegin(LinkWatch* w, uint64_t now, int64_t acked, uint32_t capacity,
               uint32_t sendLimit) {
    *w = LinkWatch{};
    w->beganAtMs = now;
    w->movedAtMs = now;
    w->told = acked >= 0;
    w->ackedBase = acked;
    w->capacity = capacity;
    w->sendLimit = sendLimit;
    w->sendLimitNow = sendLimit;
}

uint32_t LinkSendLimit(const LinkWatch* w) { return w->sendLimitNow; }

void LinkTook(LinkWatch* w, uint32_t taken, uint32_t offered, uint64_t now) {
    if (taken > 0) {
        w->bytesOut += taken;
        w->movedAtMs = now;
    }
    if (w->sendLimit != 0) {
        // Only a socket that has not been full for a while, or that drains a
        // limit's worth in a quarter of a second, has room to spare.
        const uint64_t fullAt = std::max(w->fullAtMs, w->beganAtMs);
        const bool roomy =
            now - fullAt >= kFullEvidenceMs || w->ackedPerSecond / 4 >= w->sendLimitNow;
        if (taken < offered) {
            w->sendLimitNow = w->sendLimit;
        } else if (offered >= w->sendLimitNow && roomy) {
            w->sendLimitNow = std::min(2 * w->sendLimitNow, std::max(kMostSendLimit, w->sendLimit));
        }
    }
    if (w->told || w->capacity == 0) return;
    if (taken >= offered) {
        // It had room for all of it: since it was last full it drained at
        // least what it took meanwhile. Over less than a window, one
        // acknowledgement of several segments would make that look fast.
        if (w->fullAtMs != 0 && now - w->fullAtMs >= kAckWindowMs && w->bytesOut > w->fullAtOut) {
            const uint64_t least = (w->bytesOut - w->fullAtOut) * 1000 / (now - w->fullAtMs);
            w->ackedPerSecond =
                std::max(w->ackedPerSecond, static_cast<uint32_t>(std::min<uint64_t>(least, UINT32_MAX)));
        }
        return;
    }
    // Cut short: the socket is full. From one such moment to the next, what
    // it took is what left it.
    if (w->fullAtMs == 0) {
        w->windowFromMs = now;
        w->windowAcked = w->bytesOut;
    } else if (now - w->windowFromMs >= kAckWindowMs) {
        FoldRate(w, w->bytesOut - w->windowAcked, now - w->windowFromMs);
        w->windowFromMs = now;
        w->windowAcked = w->bytesOut;
    }
    w->fullAtMs = now;
    w->fullAtOut = w->bytesOut;
    w->acked = LeastAcked(w);
    w->estimatedAtMs = now;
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
    w->estimatedAtMs = now;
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

bool LinkStartFits(uint64_t startBytes, uint32_t bytesPerSecond) {
    return startBytes * 1000 <= static_cast<uint64_t>(bytesPerSecond) * kLinkFullMs;
}
