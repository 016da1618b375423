// The rate-control steps over the channels' levels, profileTable and
// stream rates.
#include "engine/rate_control.h"

#include <algorithm>

#include "buffering/frame_ring.h"
#include "diag/log.h"

// Moves each channel's quality level between 0 and 4 and turns it into a row of profileTable,
// which goes to the host's procedure and sets the channel's stream rate. A higher level answers
// viewers that fall behind, a lower one a lone viewer that keeps up. RatePassStep judges a pass
// without a lock, and the steps it finds due test the level again under attachLock. The row in
// force is kept beside the level as one atomic value, so it can be read without the lock.
QualityProfile profileTable[kProfileRows];

namespace {

int32_t ClampLevel(int32_t level) { return std::clamp(level, 0, kTopLevel); }

// The level stored for the channel, read as a level even if it were not one,
// so that it always names a row of the table.
int32_t Level(const Channel& channel) REQUIRES(channel.attachLock) {
    return ClampLevel(channel.profileIndex);
}

// The two copies change together: profileIndex is read under attachLock, levelCopy by RatePassStep
// without it.
void SetLevel(Channel& channel, int32_t level) REQUIRES(channel.attachLock) {
    channel.profileIndex = level;
    channel.levelCopy.store(level, std::memory_order_relaxed);
}

int32_t OwnRow(const RateSession* session, int32_t level) {
    return session->remote ? level : kLocalRowBase + level;
}

void CallHost(int32_t channel, int32_t applyFlag, int32_t restoreFlag,
              const QualityProfile& profile) {
    // Loaded once, so the pointer tested for null is the one called. When the call is skipped,
    // ApplyProfile still records the rate and row.
    IBPSubStreamProc proc = serverState.ibpSubStreamProc.load(std::memory_order_relaxed);
    if (proc == nullptr || !HostOpen()) return;
    proc(channel, applyFlag, restoreFlag, static_cast<int32_t>(profile.rate),
         static_cast<int32_t>(profile.value2), static_cast<int32_t>(profile.value3),
         static_cast<int32_t>(profile.value4));
}

// The row plus one in the low half, so that zero, as at load, reads as no
// row; the rate in the high half.
std::atomic<uint64_t> rateInForce[kChannelTableSize];

// Row 7 at rate 15 packs as 15 in the high half and 8 in the low; row -1 at rate 0 packs as plain
// 0.
uint64_t Packed(int32_t row, uint32_t rate) {
    return static_cast<uint64_t>(rate) << 32 | static_cast<uint32_t>(row + 1);
}
int32_t RowOf(uint64_t packed) { return static_cast<int32_t>(static_cast<uint32_t>(packed)) - 1; }

// Rows 0 to 4 serve remote viewers, 5 to 9 local ones, at the same levels.
void NoteRow(int32_t channel, int32_t row, uint32_t rate) {
    // The exchange stores a new rate even when the row is unchanged; only a change of row is
    // logged. channel indexes the array unchecked, so callers test HasChannelEntry first.
    const uint64_t before =
        rateInForce[channel].exchange(Packed(row, rate), std::memory_order_relaxed);
    if (RowOf(before) == row) return;
    if (row < 0) {
        Log(LogKind::kRate, MOBILE_LOG_INFO, "rate: channel %d unwatched, level %d", channel,
            kIdleLevel);
        return;
    }
    const bool local = row >= kLocalRowBase;
    Log(LogKind::kRate, MOBILE_LOG_INFO, "rate: channel %d at %s level %d (profile row %d, %u fps)",
        channel, local ? "local" : "remote", local ? row - kLocalRowBase : row, row, rate);
}

}  // namespace

RowInForce RateInForceOf(int32_t channel) {
    // A single load, so the row and rate returned belong to the same store.
    const uint64_t both = rateInForce[channel].load(std::memory_order_relaxed);
    return RowInForce{RowOf(both), static_cast<uint32_t>(both >> 32)};
}

void ResetRateControl() {
    std::copy(std::begin(kProfileTable), std::end(kProfileTable), profileTable);
    for (Channel& channel : channelTable.channel) {
        platform::LockGuard hold(&channel.attachLock);
        SetLevel(channel, kIdleLevel);
    }
    for (std::atomic<uint64_t>& r : rateInForce) r.store(Packed(-1, 0), std::memory_order_relaxed);
}

uint32_t RingBacklog(uint32_t writeIndex, uint32_t lastIndex) {
    // Write index 3 and last index 30 give (3 + 36 - 30) % 36 = 9 frames. Adding the slots first
    // keeps the unsigned subtraction from wrapping below zero. A viewer exactly one lap behind
    // reads as 0.
    return (writeIndex + kRingSlots - lastIndex % kRingSlots) % kRingSlots;
}

float BacklogRatio(uint32_t frames) { return static_cast<float>(frames) * kBacklogUnit; }

void ApplyProfile(Channel& channel, int32_t row) {
    if (row < 0 || row >= kProfileRows) return;
    const QualityProfile& profile = profileTable[row];
    const int32_t number = ChannelNumber(channel);
    CallHost(number, 1, 0, profile);
    if (AttachedRing(channel) != nullptr) channel.streamRate = profile.rate;
    if (HasChannelEntry(number)) NoteRow(number, row, profile.rate);
}

void BeginRateSession(Channel& channel, RateSession* session, const FrameRing* ring) {
    session->calmPasses = 0;
    if (HasChannelEntry(session->channel)) session->levelSeen = Level(channel);
    if (ring != nullptr) session->lastIndex = ring->writeIndex.load(std::memory_order_relaxed);
}

void AttachProfile(Channel& channel, RateSession* session) {
    if (!HasChannelEntry(session->channel)) return;
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) return;
    const int32_t level = Level(channel);
    // The joiner is not counted yet, so 0 means it is the first viewer and its own half of the
    // table applies.
    if (ring->viewerCount.load(std::memory_order_relaxed) == 0) {
        ApplyProfile(channel, OwnRow(session, level));
    } else if (session->remote && channel.remoteViewers == 0 && channel.localViewers > 0) {
        // The first remote viewer among local ones moves the channel to the remote half at the
        // same level: at level 2, from row 7 to row 2. Other joiners leave the row alone.
        ApplyProfile(channel, level);
        session->levelSeen = level;
    }
}

void BacklogStep(RateSession* session, float ratio) {
    if (!HasChannelEntry(session->channel)) return;
    Channel& channel = ChannelAt(session->channel);
    platform::LockGuard hold(&channel.attachLock);
    if (AttachedRing(channel) == nullptr) return;
    int32_t level = Level(channel);
    // Only a viewer that has seen the current level may raise it, so one slowdown felt by several
    // viewers counts once. With two viewers behind at level 1, the first sets 2; the second,
    // having seen 1, only notes 2 and can raise it at a later step.
    if (level < kTopLevel && session->levelSeen >= level) {
        ++level;
        // From level 1 a ratio of 0.6 leads to level 3; from level 3 the second step is barred by
        // the top.
        if (level < kTopLevel && ratio >= kBacklogSteep) ++level;
        SetLevel(channel, level);
        if (session->remote) {
            ApplyProfile(channel, level);
        } else if (channel.remoteViewers == 0) {
            ApplyProfile(channel, kLocalRowBase + level);
        }
    }
    session->levelSeen = channel.profileIndex;
}

// The run is the viewer's own: it is tested before the lock is taken, so a
// calm pass short of the run costs no lock.
void CalmStep(RateSession* session) {
    if (!HasChannelEntry(session->channel)) return;
    // With levelSeen 1 the run needed is 1250 - 50 = 1200, so the 1201st calm pass is the first to
    // go on.
    if (session->calmPasses <= CalmRunNeeded(session->levelSeen)) return;
    Channel& channel = ChannelAt(session->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) return;
    const int32_t level = Level(channel);
    if (level > 0 && ring->viewerCount.load(std::memory_order_relaxed) == 1) {
        SetLevel(channel, level - 1);
        ApplyProfile(channel, OwnRow(session, level - 1));
        session->levelSeen = level - 1;
    }
    // The run starts over even when the level stayed, because others watch or it is already 0;
    // otherwise every further calm pass would take the lock.
    session->calmPasses = 0;
}

void GapStep(RateSession* session) {
    if (!HasChannelEntry(session->channel)) return;
    Channel& channel = ChannelAt(session->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) return;
    int32_t level = Level(channel);
    if (level < kTopLevel && session->levelSeen >= level) {
        ++level;
        SetLevel(channel, level);
        // Remote viewers decide the half of the table here, even when the viewer that lost frames
        // is local.
        const bool remoteRow = session->remote || channel.remoteViewers > 0;
        ApplyProfile(channel, remoteRow ? level : kLocalRowBase + level);
        // The backlog is counted afresh from the newest frame, so frames from before the raise do
        // not trigger a further one.
        session->lastIndex = ring->writeIndex.load(std::memory_order_relaxed);
    }
    session->levelSeen = level;
}

RateStepDue RatePassStep(RateSession* session, float ratio) {
    if (ratio > kCalmRatio) {
        session->calmPasses = 0;
        // Ratios between 0.2 and 0.5 break the calm run but ask for no step.
        if (ratio < kBacklogRaise) return RateStepDue::kNone;
        // At the top, or below a level another viewer raised, the step would
        // only note the level: a phone that stays behind costs no lock and no
        // trip to its lane on every pass.
        if (HasChannelEntry(session->channel)) {
            // The copy may be slightly old, which does no harm: BacklogStep decides again under
            // the lock.
            const int32_t level =
                ChannelAt(session->channel).levelCopy.load(std::memory_order_relaxed);
            if (level >= kTopLevel || session->levelSeen < level) {
                session->levelSeen = level;
                return RateStepDue::kNone;
            }
        }
        return RateStepDue::kBacklog;
    }
    ++session->calmPasses;
    return session->calmPasses > CalmRunNeeded(session->levelSeen) ? RateStepDue::kCalm
                                                                   : RateStepDue::kNone;
}

void RunRateStep(RateSession* session, RateStepDue due, float ratio) {
    switch (due) {
        case RateStepDue::kBacklog: BacklogStep(session, ratio); break;
        case RateStepDue::kCalm: CalmStep(session); break;
        case RateStepDue::kNone: break;
    }
}

void RateRequest(int32_t number, int32_t wantedRate) {
    if (!HasChannelEntry(number)) return;
    Channel& channel = ChannelAt(number);
    platform::LockGuard hold(&channel.attachLock);
    if (AttachedRing(channel) == nullptr) return;
    // Both rates are widened to 64 bits so that a signed request and the unsigned stream rate
    // compare by value.
    const int64_t wanted = wantedRate;
    const int64_t current = channel.streamRate;
    if (wanted == current) return;
    // A higher wanted rate means a lower level: at level 1 with rate 15, a request for 25 goes to
    // level 0. At either end the clamp keeps the level and the same row is applied again. Viewers'
    // levelSeen stays as it was, so after a raise their next backlog step only notes the new
    // level.
    const int32_t level = ClampLevel(Level(channel) + (wanted > current ? -1 : 1));
    SetLevel(channel, level);
    ApplyProfile(channel, level);
}

uint32_t ChannelStreamRate(int32_t number) {
    if (!HasChannelEntry(number)) return 0;
    Channel& channel = ChannelAt(number);
    platform::LockGuard hold(&channel.attachLock);
    return AttachedRing(channel) != nullptr ? channel.streamRate : 0;
}

void RestoreProfile(Channel& channel) {
    const int32_t number = ChannelNumber(channel);
    if (!HasChannelEntry(number)) return;
    SetLevel(channel, kIdleLevel);
    NoteRow(number, -1, 0);
    // The level and the row in force are already cleared by now, so they reset even when the
    // host's own use of the sub-stream rules out the restore call.
    if (serverState.pcSubStreamConnect[number].load(std::memory_order_relaxed) > 0) return;
    CallHost(number, 0, 1, profileTable[kRestoreRow]);
}
