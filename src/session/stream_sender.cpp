// The sender loop. One pass of the loop takes the mail (viewers handed over
// or given back), runs the pass clock when due, moves every viewer whose
// channel stored a frame or whose socket is ready, then waits. A viewer is
// moved as far as it goes without waiting: the rest of its frame, the rest
// of a reply, its queued commands, then the next frame it reads, as the
// session loop's passes did. Work for a host lane and the viewers that end
// are handed on only once the pass is through with them, so that no event
// of the pass can meet a viewer that another thread holds.
#include "session/stream_sender.h"

#include <algorithm>
#include <vector>

#include "buffering/channel_table.h"
#include "diag/log.h"
#include "session/host_lane.h"
#include "session/viewer_report.h"
#include "state/server_state.h"

namespace {

constexpr int32_t kIdlePassLimit = 500;
constexpr uint32_t kChangeChannelPauseMs = 100;
constexpr int32_t kEventBatch = 256;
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

struct Sender {
    platform::Lock lock;
    Viewer* inbox GUARDED_BY(lock) = nullptr;
    Viewer* returned GUARDED_BY(lock) = nullptr;
    bool running GUARDED_BY(lock) = false;
    platform::Poller poller = platform::kInvalidPoller;

    // The sender thread's own. A viewer in hand is in its channel's list,
    // so that a stored frame walks only that channel's viewers; a lent one
    // is in none until it comes back.
    std::vector<Viewer*> inHand[kMaxChannels];
    std::vector<Viewer*> outbox;  // to hand on once the pass is through
    int32_t held = 0;             // in the lists
    int32_t lent = 0;
    int32_t leaving = 0;          // in hand with leaveAtMs set
    bool again = false;           // a viewer stopped short of what it could do
    bool againOn[kMaxChannels] = {};
    ImageStore store{};
    ImageCache cache[kMaxChannels] = {};
    int32_t watching[kMaxChannels] = {};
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

bool Due(const Viewer* v) { return v->image != nullptr || v->replySent < v->replyEnd; }

// What the poller should watch for: commands while the viewer takes them,
// writability while it has bytes due.
void Watch(Sender* s, Viewer* v) {
    uint32_t interest = 0;
    if (!v->readsEnded && v->leaveAtMs == 0 && v->commandCount < kQueuedCommands) {
        interest |= platform::kPollReadable;
    }
    if (Due(v)) interest |= platform::kPollWritable;
    if (interest == v->interest) return;
    const uint64_t token = reinterpret_cast<uintptr_t>(v);
    if (v->interest == 0) {
        platform::PollerAdd(s->poller, v->connection, interest, token);
    } else if (interest == 0) {
        platform::PollerRemove(s->poller, v->connection);
    } else {
        platform::PollerChange(s->poller, v->connection, interest, token);
    }
    v->interest = interest;
}

void Unwatch(Sender* s, Viewer* v) {
    if (v->interest != 0) platform::PollerRemove(s->poller, v->connection);
    v->interest = 0;
}

void Keep(Sender* s, Viewer* v) {
    std::vector<Viewer*>& list = s->inHand[v->channel];
    v->senderIndex = static_cast<int32_t>(list.size());
    list.push_back(v);
    ++s->held;
}

// Out of its list; the one moved into its place was walked already by a
// walk that goes from the back.
void Forget(Sender* s, Viewer* v) {
    std::vector<Viewer*>& list = s->inHand[v->channel];
    Viewer* last = list.back();
    list[v->senderIndex] = last;
    last->senderIndex = v->senderIndex;
    list.pop_back();
    v->senderIndex = -1;
    --s->held;
}

// Calls step for every viewer in hand of channel, from the back, so that
// step may end or lend the viewer it is given.
template <typename Step>
void EachOf(Sender* s, int32_t channel, Step step) {
    std::vector<Viewer*>& list = s->inHand[channel];
    for (size_t i = list.size(); i-- > 0;) {
        if (i < list.size()) step(list[i]);
    }
}

template <typename Step>
void EachInHand(Sender* s, Step step) {
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        if (!s->inHand[channel].empty()) EachOf(s, channel, step);
    }
}

// The viewer leaves: its lane detaches and closes it.
void End(Sender* s, Viewer* v) {
    Unwatch(s, v);
    if (v->image != nullptr) DropImage(&s->store, v->image);
    v->image = nullptr;
    if (v->leaveAtMs != 0) --s->leaving;
    Forget(s, v);
    const int32_t channel = v->channel;
    if (--s->watching[channel] == 0) ClearCache(&s->store, &s->cache[channel]);
    v->work = LaneWork::kEnd;
    s->outbox.push_back(v);
}

// Lends the viewer to a host lane; it comes back through GiveBack.
void Lend(Sender* s, Viewer* v, LaneWork work) {
    Unwatch(s, v);
    Forget(s, v);
    v->work = work;
    ++s->lent;
    s->outbox.push_back(v);
}

void QueueReply(Viewer* v, uint32_t code, int32_t channel, uint32_t rate) {
    v->replyEnd = BuildCommandReply(v->reply, code, channel, rate);
    v->replySent = 0;
}

// A reply's send is not checked: a broken connection shows at the next frame.
bool FlushReply(Viewer* v, uint64_t now) {
    if (v->replySent >= v->replyEnd) return true;
    platform::Error error = platform::Error::kNone;
    const int32_t sent =
        platform::SocketSend(v->connection, v->reply + v->replySent,
                             static_cast<int32_t>(v->replyEnd - v->replySent), &error);
    if (sent < 0) {
        if (error == platform::Error::kWouldBlock) return false;
        v->replySent = v->replyEnd;
        return true;
    }
    v->replySent += static_cast<uint32_t>(sent);
    v->stalledSinceMs = now;
    return v->replySent >= v->replyEnd;
}

// Handles one queued command; false when the viewer now waits (for a lane
// or to leave).
bool HandleCommand(Sender* s, Viewer* v, uint64_t now) {
    const StreamCommand command = v->commands[0];
    std::copy(v->commands + 1, v->commands + v->commandCount, v->commands);
    --v->commandCount;
    switch (command.code) {
        case kChangeChannelCode:
            QueueReply(v, kChangeChannelReplyCode, command.second, 0);
            // Only to a channel the phone can open next.
            if (IsServedChannel(command.second)) {
                v->end = SessionEnd::kChangeChannel;
                v->leaveAtMs = now + kChangeChannelPauseMs;
                if (v->leaveAtMs == 0) v->leaveAtMs = 1;
                ++s->leaving;
            }
            return true;
        case kSetRateCode:
            if (!IsServedChannel(command.first)) {
                QueueReply(v, kSetRateReplyCode, command.first, 0);
                return true;
            }
            v->command = command;
            Lend(s, v, LaneWork::kSetRate);
            return false;
        case kGetRateCode:
            if (!IsServedChannel(command.first)) {
                QueueReply(v, kGetRateReplyCode, command.first, 0);
                return true;
            }
            v->command = command;
            Lend(s, v, LaneWork::kGetRate);
            return false;
        case kSideFrameSwitchCode:
            if (command.second == kSideFramesOff) v->options.sideFrames = 0;
            if (command.second == kSideFramesOn) v->options.sideFrames = 1;
            return true;
        default: return true;
    }
}

// What a read found, filled in under frameLock.
struct Found {
    Sender* sender;
    Viewer* viewer;
    FrameRing* ring;
    uint32_t sequence;
    uint32_t type;
    uint32_t length;
    FrameImage* image;
};

void TakeFound(const FrameSlot& slot, uint32_t at, void* raw) {
    Found* found = static_cast<Found*>(raw);
    found->sequence = slot.sequence;
    found->type = slot.type;
    found->length = slot.length;
    const bool skipped =
        (IsSideKind(PacketKind(slot.type)) && found->viewer->options.sideFrames == 0) ||
        slot.length == 0;
    if (skipped) return;
    Sender* s = found->sender;
    found->image = ImageOf(&s->store, &s->cache[found->viewer->channel], found->ring, at, slot);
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
        Log(LogKind::kSlowViewer, MOBILE_LOG_WARNING, "slow viewer: channel %d, %s %s lost %u frames",
            v->channel, v->relay ? "relay" : "phone", peer, static_cast<unsigned>(inLine));
    }
}

// The viewer has read found's frame from slot: its place moves on, and the
// frame's image, unless skipped, is the one it sends now.
void Took(Viewer* v, const Found& found, int32_t slot, uint64_t now) {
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
        v->stalledSinceMs = now;
    }
}

// Reads the viewer's next frame as a session pass does. True when a frame
// was read (and, unless skipped, is now on its way); false when there is
// none to read yet, or the viewer waits or ended.
bool ReadNext(Sender* s, Viewer* v, uint64_t now) {
    FrameRing* ring = ChannelAt(v->channel).ring.load(std::memory_order_relaxed);
    if (ring == nullptr) {
        End(s, v);
        return false;
    }
    Found found{s, v, ring, 0, 0, 0, nullptr};
    const int32_t slot = ReadFrameWith(ChannelAt(v->channel), ring, v->lastSequence, &v->readPos,
                                       v->readMode, TakeFound, &found);
    if (slot >= 0) {
        Took(v, found, slot, now);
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
            Lend(s, v, LaneWork::kGapStep);
            return false;
        case kReadNotYet: return false;
        default: End(s, v); return false;
    }
}

// The frames after the one in progress that its send may take along, read
// in order on a copy of the viewer's place; each image is held.
struct Ahead {
    Found found[kAheadFrames];
    int32_t slot[kAheadFrames];
    int32_t count;
};

// Only a viewer in sequence whose last send took all it was given reads
// ahead, and only when nothing waits between its frames: a reply, a command
// or its leave. The ring's write index tells, without its lock, whether a
// frame may be there.
void ReadAhead(Sender* s, Viewer* v, int32_t most, Ahead* ahead) {
    ahead->count = 0;
    if (most <= 0 || !v->sentWhole || v->readMode != ReadMode::kSequential ||
        v->replySent < v->replyEnd || v->commandCount > 0 || v->leaveAtMs != 0) {
        return;
    }
    FrameRing* ring = ChannelAt(v->channel).ring.load(std::memory_order_relaxed);
    if (ring == nullptr || ring->writeIndex.load(std::memory_order_relaxed) ==
                               static_cast<uint32_t>(v->readPos) % kRingSlots) {
        return;
    }
    int32_t position = v->readPos;
    uint32_t sequence = v->lastSequence;
    while (ahead->count < most) {
        Found& found = ahead->found[ahead->count];
        found = Found{s, v, ring, 0, 0, 0, nullptr};
        const int32_t slot = ReadFrameWith(ChannelAt(v->channel), ring, sequence, &position,
                                           ReadMode::kSequential, TakeFound, &found);
        // Whatever else the read finds, the viewer's own next read finds too.
        if (slot < 0) return;
        ahead->slot[ahead->count++] = slot;
        position = slot + 1;
        sequence = found.sequence;
    }
}

void DropAhead(Sender* s, Ahead* ahead, int32_t from) {
    for (int32_t i = from; i < ahead->count; ++i) {
        if (ahead->found[i].image != nullptr) DropImage(&s->store, ahead->found[i].image);
    }
}

// The image in progress is sent whole.
void ImageSent(Sender* s, Viewer* v) {
    DropImage(&s->store, v->image);
    v->image = nullptr;
    CountViewer(v->channel, &ViewerCounters::framesSent);
}

// Sends what it can of the frame in progress, and with it the frames read
// ahead. The viewer takes the frames the bytes reached, the last maybe in
// part, as if read one by one (frames counts them); the others are read
// again later. True once nothing of a frame is left; false while the socket
// takes no more, or when the viewer ended.
bool FlushImage(Sender* s, Viewer* v, uint64_t now, int32_t* frames) {
    if (v->image == nullptr) return true;
    Ahead ahead;
    ReadAhead(s, v, std::min(kAheadFrames, kFramesInARow - *frames), &ahead);
    platform::SendPiece pieces[1 + kAheadFrames];
    pieces[0] = {v->image->bytes + v->imageSent, static_cast<int32_t>(v->imageEnd - v->imageSent)};
    int32_t count = 1;
    int32_t asked = pieces[0].size;
    const bool compact = IsCompact(v->options.clientVersion);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const FrameImage* image = ahead.found[i].image;
        if (image == nullptr) continue;
        pieces[count++] = {image->bytes, static_cast<int32_t>(WireSize(image, compact))};
        asked += pieces[count - 1].size;
    }
    platform::Error error = platform::Error::kNone;
    const int32_t sent = count == 1 ? platform::SocketSend(v->connection, pieces[0].data,
                                                           pieces[0].size, &error)
                                    : platform::SocketSendPieces(v->connection, pieces, count,
                                                                 &error);
    if (sent < 0 && error != platform::Error::kWouldBlock) {
        DropAhead(s, &ahead, 0);
        if (Running()) v->end = SessionEnd::kPhoneClosed;
        End(s, v);
        return false;
    }
    v->sentWhole = sent == asked;
    uint32_t left = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    if (left > 0) {
        v->stalledSinceMs = now;
        CountViewer(v->channel, &ViewerCounters::bytesSent, left);
    }
    const uint32_t rest = v->imageEnd - v->imageSent;
    if (left < rest) {
        v->imageSent += left;
        DropAhead(s, &ahead, 0);
        return false;
    }
    left -= rest;
    ImageSent(s, v);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const Found& found = ahead.found[i];
        if (left == 0 && found.image != nullptr) {
            DropAhead(s, &ahead, i);
            break;
        }
        Took(v, found, ahead.slot[i], now);
        ++*frames;
        if (v->image == nullptr) continue;  // skipped
        const uint32_t taken = std::min(left, v->imageEnd);
        left -= taken;
        v->imageSent = taken;
        if (taken < v->imageEnd) {
            DropAhead(s, &ahead, i + 1);
            return false;
        }
        ImageSent(s, v);
    }
    if (!Running()) {
        End(s, v);
        return false;
    }
    return true;
}

// Moves the viewer as far as it goes now.
void Advance(Sender* s, Viewer* v, uint64_t now) {
    for (int32_t frames = 0;;) {
        if (!FlushImage(s, v, now, &frames)) break;
        if (!FlushReply(v, now)) break;
        if (v->leaveAtMs != 0) break;
        if (v->commandCount > 0) {
            if (!HandleCommand(s, v, now)) return;
            continue;
        }
        if (frames >= kFramesInARow) {
            s->again = true;
            s->againOn[v->channel] = true;
            break;
        }
        if (!ReadNext(s, v, now)) break;
        ++frames;
    }
    if (v->senderIndex >= 0) Watch(s, v);
}

// One receive per readable turn, as the session's poll took one: a whole
// command is queued, a part of one dropped; a close or failure ends reads,
// and the next frame's send tells whether the phone is gone.
void ReadCommands(Viewer* v) {
    if (v->readsEnded || v->leaveAtMs != 0 || v->commandCount >= kQueuedCommands) return;
    CommandBuffer command = {};
    platform::Error error = platform::Error::kNone;
    const int32_t got = platform::SocketReceive(v->connection, command, sizeof(command), &error);
    if (got == static_cast<int32_t>(kStreamCommandSize)) {
        v->commands[v->commandCount++] = ParseStreamCommand(command);
    } else if (got == 0 || (got < 0 && error != platform::Error::kWouldBlock)) {
        v->readsEnded = true;
    }
}

// Rate control's passes, the idle limit and the stalled-send limit, once
// per period of the pass clock. Idle passes are those that wait for a
// frame: a viewer that is sending one is not idle, only maybe stalled.
void Pass(Sender* s, Viewer* v, uint64_t now) {
    if (Due(v)) {
        if (now - v->stalledSinceMs < kStalledSendMs) return;
        // Writability is reported only once much of the socket's buffer is
        // free, which a phone that reads slowly may take longer than the
        // time-out to free: one more send tells whether it still reads.
        Advance(s, v, now);
        if (v->senderIndex >= 0 && Due(v) && now - v->stalledSinceMs >= kStalledSendMs) {
            v->end = SessionEnd::kNoProgress;
            End(s, v);
        }
        return;
    }
    if (v->leaveAtMs != 0) return;
    if (v->idlePasses > kIdlePassLimit) {
        v->end = SessionEnd::kIdleLimit;
        End(s, v);
        return;
    }
    ++v->idlePasses;
    FrameRing* ring = ChannelAt(v->channel).ring.load(std::memory_order_relaxed);
    if (ring == nullptr) {
        End(s, v);
        return;
    }
    const float ratio =
        BacklogRatio(ring->writeIndex.load(std::memory_order_relaxed), v->rate.lastIndex);
    switch (RatePassStep(&v->rate, ratio)) {
        case RateStepDue::kBacklog:
            v->ratio = ratio;
            Lend(s, v, LaneWork::kBacklogStep);
            break;
        case RateStepDue::kCalm: Lend(s, v, LaneWork::kCalmStep); break;
        case RateStepDue::kNone: break;
    }
}

void Adopt(Sender* s, Viewer* v, uint64_t now) {
    Keep(s, v);
    ++s->watching[v->channel];
    if (!platform::SocketSetBlocking(v->connection, false)) {
        End(s, v);
        return;
    }
    Advance(s, v, now);
}

// The lane's answer to the command it ran for the viewer.
void TakeBack(Sender* s, Viewer* v, uint64_t now) {
    --s->lent;
    Keep(s, v);
    const LaneWork work = v->work;
    v->work = LaneWork::kNone;
    if (work == LaneWork::kSetRate) QueueReply(v, kSetRateReplyCode, v->command.first, 0);
    if (work == LaneWork::kGetRate) QueueReply(v, kGetRateReplyCode, v->command.first, v->answer);
    if (!Running()) {
        End(s, v);
        return;
    }
    Advance(s, v, now);
}

// Hands on what the pass lent or ended.
void Post(Sender* s) {
    for (Viewer* v : s->outbox) SubmitToLane(v);
    s->outbox.clear();
}

// Takes the mail; false when the thread may end: the server stopped and
// every viewer is gone, or no viewer is left at all.
bool TakeMail(Sender* s, uint64_t now) {
    Viewer* inbox;
    Viewer* returned;
    {
        platform::LockGuard hold(&s->lock);
        inbox = s->inbox;
        returned = s->returned;
        s->inbox = nullptr;
        s->returned = nullptr;
        if (inbox == nullptr && returned == nullptr && s->held == 0 && s->lent == 0) {
            // Nobody to send to: the spare images go too. Still under the
            // lock, since the next hand-over may start the next thread.
            EmptyStore(&s->store);
            s->running = false;
            return false;
        }
    }
    while (returned != nullptr) {
        Viewer* v = returned;
        returned = v->next;
        v->next = nullptr;
        TakeBack(s, v, now);
    }
    while (inbox != nullptr) {
        Viewer* v = inbox;
        inbox = v->next;
        v->next = nullptr;
        Adopt(s, v, now);
    }
    return true;
}

// Ends the viewers whose ChangeChannel pause is over and whose reply went
// out; returns when the next pause ends. One whose pause is over but whose
// reply is still due waits for its socket, or the send time-out.
uint64_t Leave(Sender* s, uint64_t now) {
    uint64_t next = UINT64_MAX;
    if (s->leaving == 0) return next;
    EachInHand(s, [&](Viewer* v) {
        if (v->leaveAtMs == 0) return;
        if (now < v->leaveAtMs) {
            next = std::min(next, v->leaveAtMs);
        } else if (!Due(v)) {
            End(s, v);
        }
    });
    return next;
}

void SenderThread(void* raw) {
    Sender* s = static_cast<Sender*>(raw);
    platform::PollEvent events[kEventBatch];
    uint64_t nextPass = platform::MonotonicMs() + kPassMs;
    for (;;) {
        uint64_t now = platform::MonotonicMs();
        // The thread's last touch of the sender is inside TakeMail's hold.
        if (!TakeMail(s, now)) return;
        if (!Running()) {
            // Everything it holds ends; what the lanes hold comes back.
            EachInHand(s, [&](Viewer* v) { End(s, v); });
            Post(s);
            if (s->lent > 0) platform::PollerWait(s->poller, events, kEventBatch, kPassMs);
            continue;
        }
        if (now >= nextPass) {
            EachInHand(s, [&](Viewer* v) { Pass(s, v, now); });
            nextPass += kPassMs;
            if (nextPass <= now) nextPass = now + kPassMs;
        }

        const uint64_t nextLeave = Leave(s, now);
        // A channel that stored a frame, or whose viewer stopped short,
        // moves its viewers that wait for a frame; the others move when
        // their socket takes more.
        s->again = false;
        for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
            if (s->watching[channel] == 0) continue;
            const uint32_t stored = ChannelAt(channel).framesStored.load(std::memory_order_seq_cst);
            const bool fresh = stored != s->seenStored[channel] || s->againOn[channel];
            s->seenStored[channel] = stored;
            s->againOn[channel] = false;
            if (!fresh) continue;
            EachOf(s, channel, [&](Viewer* v) {
                if (v->leaveAtMs == 0 && (v->interest & platform::kPollWritable) == 0) {
                    Advance(s, v, now);
                }
            });
        }
        Post(s);

        const uint32_t timeout = s->again ? 0 : platform::MsUntil(std::min(nextPass, nextLeave));
        const int32_t ready = platform::PollerWait(s->poller, events, kEventBatch, timeout);
        now = platform::MonotonicMs();
        for (int32_t i = 0; i < ready; ++i) {
            Viewer* v = reinterpret_cast<Viewer*>(static_cast<uintptr_t>(events[i].token));
            if (v->senderIndex < 0) continue;  // ended or lent in this pass
            if ((events[i].events & platform::kPollReadable) != 0) ReadCommands(v);
            Advance(s, v, now);
        }
        Post(s);
    }
}

// Puts v in one of s's mailboxes and wakes s, starting its thread when it
// does not run.
bool Deliver(Sender* s, Viewer* v, bool handOver) {
    bool start = false;
    {
        platform::LockGuard hold(&s->lock);
        Viewer** box = handOver ? &s->inbox : &s->returned;
        v->next = *box;
        *box = v;
        if (!s->running) {
            s->running = true;
            start = true;
        }
    }
    if (!start) {
        platform::PollerWake(s->poller);
        return true;
    }
    if (platform::StartThread(SenderThread, s)) return true;
    // No thread: v goes back to the caller; whatever came meanwhile waits
    // for the next hand-over to start one.
    platform::LockGuard hold(&s->lock);
    s->running = false;
    Viewer** box = handOver ? &s->inbox : &s->returned;
    while (*box != v) box = &(*box)->next;
    *box = v->next;
    v->next = nullptr;
    return false;
}

}  // namespace

int32_t SenderOf(int32_t channel) { return static_cast<int32_t>(static_cast<uint32_t>(channel) % kSenders); }

void MakeSenders() {
    for (Sender& s : AllSenders().all) {
        if (s.poller == platform::kInvalidPoller) s.poller = platform::PollerOpen();
    }
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        ChannelAt(channel).storedWake.store(AllSenders().all[SenderOf(channel)].poller,
                                            std::memory_order_release);
    }
}

void DeleteSenders() {
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        ChannelAt(channel).storedWake.store(platform::kInvalidPoller, std::memory_order_release);
    }
    for (Sender& s : AllSenders().all) {
        platform::PollerClose(s.poller);
        s.poller = platform::kInvalidPoller;
    }
}

bool HandOver(Viewer* viewer) {
    Sender& s = AllSenders().all[SenderOf(viewer->channel)];
    if (s.poller == platform::kInvalidPoller) return false;
    viewer->senderIndex = -1;
    return Deliver(&s, viewer, true);
}

void GiveBack(Viewer* viewer) {
    Sender& s = AllSenders().all[SenderOf(viewer->channel)];
    // The sender counts the viewer as lent, so its thread runs.
    Deliver(&s, viewer, false);
}
