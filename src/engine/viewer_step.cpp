// A viewer's steps. Reads go through the ring's read under its frameLock, which
// packs the frame's image once for the channel; sends come straight from the
// images, several in one send for a viewer that is behind.
#include "engine/viewer_step.h"

#include <algorithm>

#include "buffering/channel_table.h"
#include "diag/log.h"
#include "engine/viewer_close.h"
#include "engine/viewer_report.h"
#include "state/server_state.h"
#include "wire/frame_types.h"

namespace {

constexpr int32_t kIdlePassLimit = 500;
constexpr uint32_t kChangeChannelPauseMs = 100;
// Frames one viewer takes in a row before the others get their turn.
constexpr int32_t kFramesInARow = 8;
// Frames read ahead of the one in progress for a viewer that is behind, so
// that one send takes them all: where every send is dear (a system call
// that costs a round trip elsewhere), a sender that falls behind catches up
// in fewer of them.
constexpr int32_t kAheadFrames = kFramesInARow - 1;
static_assert(kAheadFrames + 1 <= platform::kMaxSendPieces, "one send takes them all");
// At most one line per viewer in this time about the frames it lost.
constexpr uint64_t kSlowViewerLineMs = 10000;

FrameRing* RingOf(const Viewer* v) {
    return ChannelAt(v->channel).ring.load(std::memory_order_relaxed);
}

// ---- Its link ---------------------------------------------------------------

int64_t SystemAcked(void* raw) {
    return platform::SocketBytesAcked(static_cast<const Viewer*>(raw)->connection);
}

// What the link model asks the system about the viewer's socket.
AckSource AcksOf(Viewer* v) { return AckSource{SystemAcked, v}; }

// How many frames the viewer is behind the ring's newest: those the ring
// holds after the last one it read, and those that went to its socket so
// long ago that they wait behind a slow link, not merely for a round trip.
uint32_t Backlog(Viewer* v, const FrameRing* ring, uint64_t now) {
    const uint32_t inRing =
        RingBacklog(ring->writeIndex.load(std::memory_order_relaxed), v->rate.lastIndex);
    const uint32_t waiting = LinkWaitingFrames(&v->link, AcksOf(v), now, v->image != nullptr);
    return std::min(inRing + waiting, kRingSlots - 1);
}

// ---- Replies and commands ---------------------------------------------------

void QueueReply(Viewer* v, uint32_t code, int32_t channel, uint32_t rate, uint64_t now) {
    if (!HasBytesDue(v)) LinkBytesDue(&v->link, now);
    v->replyEnd = BuildCommandReply(v->reply, code, channel, rate);
    v->replySent = 0;
    if (v->phase == Phase::kStreaming) v->phase = Phase::kReplying;
}

// A reply's send is not checked: a broken connection shows at the next frame.
bool FlushReply(Viewer* v, uint64_t now) {
    if (v->replySent < v->replyEnd) {
        platform::Error error = platform::Error::kNone;
        const uint32_t offered = v->replyEnd - v->replySent;
        const int32_t sent = platform::SocketSend(v->connection, v->reply + v->replySent,
                                                  static_cast<int32_t>(offered), &error);
        if (sent < 0 && error == platform::Error::kWouldBlock) {
            LinkTook(&v->link, 0, offered, now);
            return false;
        }
        if (sent < 0) {
            v->replySent = v->replyEnd;
        } else {
            v->replySent += static_cast<uint32_t>(sent);
            LinkTook(&v->link, static_cast<uint32_t>(sent), offered, now);
        }
        if (v->replySent < v->replyEnd) return false;
    }
    if (v->phase == Phase::kReplying) v->phase = Phase::kStreaming;
    return true;
}

void StartLeaving(ViewerSet* set, Viewer* v, uint64_t now) {
    v->end = SessionEnd::kChangeChannel;
    v->phase = Phase::kLeaving;
    ++set->leaving;
    v->leaveAtMs = now + kChangeChannelPauseMs;
}

// Handles the oldest queued command; false when the viewer now waits at its
// lane.
bool HandleCommand(ViewerSet* set, Viewer* v, uint64_t now) {
    const StreamCommand command = v->commands[0];
    std::copy(v->commands + 1, v->commands + v->commandCount, v->commands);
    --v->commandCount;
    switch (command.code) {
        case kChangeChannelCode:
            QueueReply(v, kChangeChannelReplyCode, command.second, 0, now);
            // Only to a channel the phone can open next.
            if (IsServedChannel(command.second)) StartLeaving(set, v, now);
            return true;
        case kSetRateCode:
        case kGetRateCode:
            if (!IsServedChannel(command.first)) {
                const uint32_t code =
                    command.code == kSetRateCode ? kSetRateReplyCode : kGetRateReplyCode;
                QueueReply(v, code, command.first, 0, now);
                return true;
            }
            v->command = command;
            Lend(set, v, command.code == kSetRateCode ? LaneWork::kSetRate : LaneWork::kGetRate);
            return false;
        case kSideFrameSwitchCode:
            if (command.second == kSideFramesOff) v->options.sideFrames = 0;
            if (command.second == kSideFramesOn) v->options.sideFrames = 1;
            return true;
        default: return true;
    }
}

// ---- Reads ------------------------------------------------------------------

// What a read found, filled in under frameLock.
struct Found {
    ViewerSet* set;
    Viewer* viewer;
    FrameRing* ring;
    uint32_t sequence;
    uint32_t type;
    uint32_t length;
    FrameImage* image;  // null for a frame the viewer skips
    bool noMemory;      // no image could be made: the frame is not taken
};

void PackFound(const FrameSlot& slot, uint32_t at, void* raw) {
    Found* found = static_cast<Found*>(raw);
    found->sequence = slot.sequence;
    found->type = slot.type;
    found->length = slot.length;
    const bool skipped =
        (IsSideKind(PacketKind(slot.type)) && found->viewer->options.sideFrames == 0) ||
        slot.length == 0;
    if (skipped) return;
    ViewerSet* set = found->set;
    found->image = ImageOf(&set->store, &set->cache[found->viewer->channel], found->ring, at, slot);
    found->noMemory = found->image == nullptr;
}

// Frames that went by without reaching this viewer: it fell behind, or
// waited for a frame to start from.
void CountLoss(Viewer* v, uint32_t sequence, uint64_t now) {
    const uint64_t lost = sequence - v->lastSequence - 1;
    CountViewer(v->channel, &ViewerCounters::framesLost, lost);
    uint64_t inLine = 0;
    if (LogThrottleDue(&v->lossLine, now, kSlowViewerLineMs, lost, &inLine)) {
        char peer[kAddressTextSize];
        FormatAddress(peer, v->peerAddress, v->peerPort);
        Log(LogKind::kSlowViewer, MOBILE_LOG_WARNING,
            "slow viewer: channel %d, %s %s lost %u frames", v->channel,
            v->relay ? "relay" : "phone", peer, static_cast<unsigned>(inLine));
    }
}

// The viewer has read found's frame from slot: its place moves on, and the
// frame's image, unless skipped, is the one it sends now.
void MoveOnTo(Viewer* v, const Found& found, int32_t slot, uint64_t now) {
    if (v->lastSequence != 0 && found.sequence > v->lastSequence + 1) {
        CountLoss(v, found.sequence, now);
    }
    v->rate.lastIndex = static_cast<uint32_t>(slot);
    v->readPos = slot + 1;
    v->lastSequence = found.sequence;
    v->idlePasses = 0;
    if (v->readMode != ReadMode::kSequential && StartsSequence(found.type)) {
        v->readMode = ReadMode::kSequential;
    }
    v->lastKind = PacketKind(found.type);
    if (found.image != nullptr) {
        v->image = found.image;
        v->imageSent = 0;
        v->imageEnd = WireSize(found.image, IsCompact(v->options.clientVersion));
        LinkBytesDue(&v->link, now);
    }
}

// The sequence a read asks for. A search looks for a start frame from the
// one after the last taken: a side frame found by a search is taken once,
// not again by the next search.
uint32_t Wanted(const Viewer* v) {
    return v->readMode == ReadMode::kSearch ? v->lastSequence + 1 : v->lastSequence;
}

// Whether the frames the ring holds after the viewer's last one span a
// second or more at its level's frame rate.
bool StaleForASecond(const Viewer* v, const FrameRing* ring) {
    const int32_t level = std::clamp(v->rate.levelSeen, 0, kTopLevel);
    const int32_t row = v->rate.remote ? level : kLocalRowBase + level;
    return RingBacklog(ring->writeIndex.load(std::memory_order_relaxed), v->rate.lastIndex) >=
           profileTable[row].rate;
}

// Reads the viewer's next frame. True when a frame
// was read (and, unless skipped, is now on its way); false when there is
// none to read yet, or the viewer now waits or ended.
bool ReadNext(ViewerSet* set, Viewer* v, uint64_t now) {
    FrameRing* ring = RingOf(v);
    if (ring == nullptr) {
        End(set, v);
        return false;
    }
    switch (LinkBeforeFrame(&v->link, AcksOf(v), now)) {
        case LinkGate::kHold: return false;
        case LinkGate::kTake: break;
        case LinkGate::kFromNewest: {
            // The frames it waited over are stale: it goes on from the
            // newest start frame, and what it skips counts as lost.
            const int32_t newest = NewestStartFrame(ring, v->lastSequence);
            if (newest >= 0) {
                v->readPos = newest;
                v->readMode = ReadMode::kSearch;
            } else if (StaleForASecond(v, ring)) {
                // None to go on from, and what it would take next is a
                // second old: it goes on from live, the next start frame,
                // which it asks for with the rate step of a loss.
                v->readPos = static_cast<int32_t>(
                    (ring->writeIndex.load(std::memory_order_relaxed) + kRingSlots - 1) % kRingSlots);
                v->readMode = ReadMode::kSearch;
                v->rate.calmPasses = 0;
                Lend(set, v, LaneWork::kGapStep);
                return false;
            }
            break;
        }
    }
    Found found{set, v, ring, 0, 0, 0, nullptr, false};
    const int32_t slot =
        ReadFrameWith(ring, Wanted(v), &v->readPos, v->readMode, PackFound, &found);
    if (slot >= 0) {
        if (found.noMemory) return false;  // read again with the next frame
        MoveOnTo(v, found, slot, now);
        return true;
    }
    switch (slot) {
        case kReadEmpty:
            v->readMode = ReadMode::kSearch;
            v->readPos = -1;
            return false;
        case kReadNoStart: v->readMode = ReadMode::kSearch; return false;
        case kReadFellBehind:
            v->readMode = ReadMode::kSearch;
            v->rate.calmPasses = 0;
            Lend(set, v, LaneWork::kGapStep);
            return false;
        case kReadNotYet: return false;
        default: End(set, v); return false;
    }
}

// The frames after the one in progress that its send may take along, read
// in order on a copy of the viewer's place; each image is held.
struct Ahead {
    Found found[kAheadFrames];
    int32_t slot[kAheadFrames];
    int32_t count;
};

// Only a streaming viewer in sequence whose last send took all it was given
// reads ahead, and only when no command waits between its frames. The
// ring's write index tells, without its lock, whether a frame may be there.
void ReadAhead(ViewerSet* set, Viewer* v, int32_t most, Ahead* ahead) {
    ahead->count = 0;
    if (most <= 0 || v->phase != Phase::kStreaming || !v->sentWhole ||
        v->readMode != ReadMode::kSequential || v->commandCount > 0) {
        return;
    }
    FrameRing* ring = RingOf(v);
    if (ring == nullptr || ring->writeIndex.load(std::memory_order_relaxed) ==
                               static_cast<uint32_t>(v->readPos) % kRingSlots) {
        return;
    }
    int32_t position = v->readPos;
    uint32_t sequence = v->lastSequence;
    while (ahead->count < most) {
        Found& found = ahead->found[ahead->count];
        found = Found{set, v, ring, 0, 0, 0, nullptr, false};
        const int32_t slot =
            ReadFrameWith(ring, sequence, &position, ReadMode::kSequential, PackFound, &found);
        // Whatever else the read finds, the viewer's own next read finds too.
        if (slot < 0 || found.noMemory) return;
        ahead->slot[ahead->count++] = slot;
        position = slot + 1;
        sequence = found.sequence;
    }
}

void DropAhead(ViewerSet* set, Ahead* ahead, int32_t from) {
    for (int32_t i = from; i < ahead->count; ++i) {
        if (ahead->found[i].image != nullptr) DropImage(&set->store, ahead->found[i].image);
    }
}

// ---- Sends ------------------------------------------------------------------

// The image in progress went to the socket whole; end is where its bytes
// end in the viewer's count.
void ImageSent(ViewerSet* set, Viewer* v, uint64_t end, uint64_t now) {
    DropImage(&set->store, v->image);
    v->image = nullptr;
    LinkFrameOut(&v->link, end, now);
    CountViewer(v->channel, &ViewerCounters::framesSent);
}

// Sends what it can of the frame in progress, and with it the frames read
// ahead. The viewer takes the frames the bytes reached, the last maybe in
// part, as if read one by one (frames counts them); the others are read
// again later. True once nothing of a frame is left; false while the socket
// takes no more, or when the viewer ended.
bool FlushImage(ViewerSet* set, Viewer* v, uint64_t now, int32_t* frames) {
    if (v->image == nullptr) return true;
    // A socket whose queue the system does not count is handed no more than
    // its limit at once: what the system keeps beyond its buffer stays that
    // small. Frames read ahead go along only as far as the limit allows.
    const uint32_t limit = LinkSendLimit(&v->link);
    Ahead ahead;
    ReadAhead(set, v, std::min(kAheadFrames, kFramesInARow - *frames), &ahead);
    platform::SendPiece pieces[1 + kAheadFrames];
    const uint32_t rest = v->imageEnd - v->imageSent;
    pieces[0] = {v->image->bytes + v->imageSent,
                 static_cast<int32_t>(limit != 0 ? std::min(rest, limit) : rest)};
    int32_t count = 1;
    int32_t asked = pieces[0].size;
    const bool compact = IsCompact(v->options.clientVersion);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const FrameImage* image = ahead.found[i].image;
        if (image == nullptr) continue;
        const int32_t size = static_cast<int32_t>(WireSize(image, compact));
        if (limit != 0 && (static_cast<uint32_t>(pieces[0].size) < rest ||
                           static_cast<uint32_t>(asked + size) > limit)) {
            DropAhead(set, &ahead, i);
            ahead.count = i;
            break;
        }
        pieces[count++] = {image->bytes, size};
        asked += size;
    }
    platform::Error error = platform::Error::kNone;
    const int32_t sent =
        count == 1 ? platform::SocketSend(v->connection, pieces[0].data, pieces[0].size, &error)
                   : platform::SocketSendPieces(v->connection, pieces, count, &error);
    if (sent < 0 && error != platform::Error::kWouldBlock) {
        DropAhead(set, &ahead, 0);
        End(set, v, Running() ? SessionEnd::kPhoneClosed : v->end);
        return false;
    }
    v->sentWhole = sent == asked;
    uint32_t left = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    uint64_t at = v->link.bytesOut;
    LinkTook(&v->link, left, static_cast<uint32_t>(asked), now);
    if (left > 0) CountViewer(v->channel, &ViewerCounters::bytesSent, left);
    if (left < rest) {
        v->imageSent += left;
        DropAhead(set, &ahead, 0);
        // A send cut to the limit that the socket took whole: the next piece
        // goes at once, each one taken only while the socket has room.
        if (limit != 0 && left == static_cast<uint32_t>(asked)) return FlushImage(set, v, now, frames);
        return false;
    }
    left -= rest;
    at += rest;
    ImageSent(set, v, at, now);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const Found& found = ahead.found[i];
        if (left == 0 && found.image != nullptr) {
            DropAhead(set, &ahead, i);
            break;
        }
        MoveOnTo(v, found, ahead.slot[i], now);
        ++*frames;
        if (v->image == nullptr) continue;  // skipped
        const uint32_t taken = std::min(left, v->imageEnd);
        left -= taken;
        at += taken;
        v->imageSent = taken;
        if (taken < v->imageEnd) {
            DropAhead(set, &ahead, i + 1);
            return false;
        }
        ImageSent(set, v, at, now);
    }
    if (!Running()) {
        End(set, v);
        return false;
    }
    return true;
}

// A remote joiner is handed the frames since the oldest start frame at
// once. Where that start would take its link more than about a second at
// the rate its level asks for, it goes on from live instead, as a
// held-back viewer does: its search begins at the newest frame, and the
// key frame its attach asked the host for comes next. A local phone's link
// takes any start, and without the host's key-frame procedure the next key
// frame may be seconds away.
void StartFromLiveIfLong(Viewer* v) {
    if (!v->remote || serverState.makeIFrameProc.load(std::memory_order_relaxed) == nullptr) return;
    FrameRing* ring = RingOf(v);
    if (ring == nullptr) return;
    const int32_t row = std::clamp(v->rate.levelSeen, 0, kTopLevel);
    const uint32_t bytesPerSecond = profileTable[row].value3 * 1000 / 8;
    if (LinkStartFits(StartBytes(ring), bytesPerSecond)) return;
    const uint32_t write = ring->writeIndex.load(std::memory_order_relaxed);
    v->readPos = static_cast<int32_t>((write + kRingSlots - 1) % kRingSlots);
    v->readMode = ReadMode::kSearch;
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
            return InSet(v) && v->phase != Phase::kLeaving;
        case LinkPass::kTrySend:
            // Writability is reported only once much of the socket's buffer
            // is free, which a phone that reads slowly may take longer than
            // the time-out to free: one more send tells whether it reads.
            Advance(set, v, now);
            if (!InSet(v) || v->phase == Phase::kLeaving) return false;
            if (HasBytesDue(v) && LinkStalled(&v->link, now)) {
                End(set, v, SessionEnd::kNoProgress);
                return false;
            }
            return true;
    }
    return true;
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

namespace {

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

void Pass(ViewerSet* set, Viewer* v, uint64_t now) {
    switch (v->phase) {
        case Phase::kStreaming:
        case Phase::kReplying: break;
        case Phase::kLeaving:  // its pause is a timer of its own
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
    v->rateDue = due;
    v->ratio = ratio;
    Lend(set, v, LaneWork::kRateStep);
}

void ReadCommands(Viewer* v) {
    if (v->readsEnded || v->phase == Phase::kLeaving || v->commandCount >= kQueuedCommands ||
        v->tookCommand) {
        return;
    }
    CommandBuffer command = {};
    platform::Error error = platform::Error::kNone;
    const int32_t got = platform::SocketReceive(v->connection, command, sizeof(command), &error);
    if (got == 0 || (got < 0 && error != platform::Error::kWouldBlock)) {
        v->readsEnded = true;
        return;
    }
    // One receive a pass, as the protocol's command poll takes them: a phone
    // that sends faster waits in its socket, and its host calls with it.
    if (got > 0) v->tookCommand = true;
    if (got == static_cast<int32_t>(kStreamCommandSize)) {
        v->commands[v->commandCount++] = ParseStreamCommand(command);
    }
}

void Adopt(ViewerSet* set, Viewer* v, uint64_t now) {
    v->phase = Phase::kStreaming;
    v->passCounted = set->passes;
    Keep(set, v);
    Join(set, v);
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
    --set->lent;
    const LaneWork work = v->lendWork;
    v->lendWork = LaneWork::kNone;
    if (work == LaneWork::kDetach) {
        StartClosing(set, v, now);
        return;
    }
    v->phase = v->replySent < v->replyEnd ? Phase::kReplying : Phase::kStreaming;
    Keep(set, v);
    // The time at the lane was the host's, not the phone's.
    if (HasBytesDue(v) || v->link.heldBack) LinkBytesDue(&v->link, now);
    if (work == LaneWork::kSetRate) QueueReply(v, kSetRateReplyCode, v->command.first, 0, now);
    if (work == LaneWork::kGetRate) QueueReply(v, kGetRateReplyCode, v->command.first, v->answer, now);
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
