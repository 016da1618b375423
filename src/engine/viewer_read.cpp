// A viewer's reads.
#include "engine/viewer_read.h"

#include <algorithm>

#include "buffering/channel_table.h"
#include "diag/log.h"
#include "engine/viewer_life.h"
#include "engine/viewer_report.h"
#include "state/server_state.h"
#include "wire/frame_types.h"

namespace {

// At most one line per viewer in this time about the frames it lost.
constexpr uint64_t kSlowViewerLineMs = 10000;

void PackFound(const FrameSlot& slot, uint32_t at, void* raw) {
    Found* found = static_cast<Found*>(raw);
    found->slot = at;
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

// The newest frame's slot: a search from there takes the next start frame.
int32_t Live(const FrameRing* ring) {
    return static_cast<int32_t>(
        (ring->writeIndex.load(std::memory_order_relaxed) + kRingSlots - 1) % kRingSlots);
}

// A loss, or a held-back viewer's stale frames with none to skip to: the
// step of a loss at its lane, whose key-frame request brings the next start.
void LendForALoss(ViewerSet* set, Viewer* v) {
    v->readMode = ReadMode::kSearch;
    v->rate.calmPasses = 0;
    Lend(set, v, {.work = LaneWork::kGapStep});
}

}  // namespace

void MoveOnTo(Viewer* v, const Found& found, uint64_t now) {
    if (v->lastSequence != 0 && found.sequence > v->lastSequence + 1) {
        CountLoss(v, found.sequence, now);
    }
    v->rate.lastIndex = found.slot;
    v->readPos = static_cast<int32_t>(found.slot) + 1;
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
                v->readPos = Live(ring);
                LendForALoss(set, v);
                return false;
            }
            break;
        }
    }
    Found found{set, v, ring, 0, 0, 0, 0, nullptr, false};
    switch (ReadFrameWith(ring, Wanted(v), &v->readPos, v->readMode, PackFound, &found)) {
        case ReadResult::kFrame:
            if (found.noMemory) return false;  // read again with the next frame
            MoveOnTo(v, found, now);
            return true;
        case ReadResult::kEmpty:
            v->readMode = ReadMode::kSearch;
            v->readPos = -1;
            return false;
        case ReadResult::kNoStart: v->readMode = ReadMode::kSearch; return false;
        case ReadResult::kFellBehind: LendForALoss(set, v); return false;
        case ReadResult::kNotYet: return false;
        case ReadResult::kMissing: End(set, v); return false;
    }
    return false;
}

// The ring's write index tells, without its lock, whether a frame may be
// there.
void ReadAhead(ViewerSet* set, Viewer* v, int32_t most, Ahead* ahead) {
    ahead->count = 0;
    if (most <= 0 || v->phase != Phase::kStreaming || ReplyDue(v) || !v->sentWhole ||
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
        found = Found{set, v, ring, 0, 0, 0, 0, nullptr, false};
        // Whatever else the read finds, the viewer's own next read finds too.
        if (ReadFrameWith(ring, sequence, &position, ReadMode::kSequential, PackFound, &found) !=
                ReadResult::kFrame ||
            found.noMemory) {
            return;
        }
        ++ahead->count;
        position = static_cast<int32_t>(found.slot) + 1;
        sequence = found.sequence;
    }
}

void DropAhead(ViewerSet* set, Ahead* ahead, int32_t from) {
    for (int32_t i = from; i < ahead->count; ++i) {
        if (ahead->found[i].image != nullptr) DropImage(&set->store, ahead->found[i].image);
    }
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
    v->readPos = Live(ring);
    v->readMode = ReadMode::kSearch;
}
