// The rate-control steps over profileIndex, profileTable and streamRate.
#include "session/rate_control.h"

#include <algorithm>

#include "buffering/frame_ring.h"
#include "frame/server_state.h"

namespace {

// The channel's ring as channelRings holds it; the caller holds attachLock.
FrameRing* ChannelRing(int32_t channel) REQUIRES(serverState.attachLock[channel]) {
    return serverState.channelRings[channel].load(std::memory_order_relaxed);
}

int32_t ClampLevel(int32_t level) { return std::clamp(level, 0, kTopLevel); }

// The level stored for the channel, read as a level even if it were not one,
// so that it always names a row of the table.
int32_t Level(int32_t channel) REQUIRES(serverState.attachLock[channel]) {
    return ClampLevel(serverState.profileIndex[channel]);
}

// The table has two sets of rows by level: remote sessions use the level itself as the row, local
// ones the same level counted from kLocalRowBase.
int32_t OwnRow(const RateSession* session, int32_t level) {
    return session->remote ? level : kLocalRowBase + level;
}

void CallHost(int32_t channel, int32_t applyFlag, int32_t restoreFlag,
              const QualityProfile& profile) {
    // Loaded once, so the pointer tested is the pointer called. Without a procedure the call is
    // skipped, yet ApplyProfile still records the rate.
    IBPSubStreamProc proc = serverState.ibpSubStreamProc.load(std::memory_order_relaxed);
    if (proc == nullptr) return;
    proc(channel, applyFlag, restoreFlag, static_cast<int32_t>(profile.rate),
         static_cast<int32_t>(profile.value2), static_cast<int32_t>(profile.value3),
         static_cast<int32_t>(profile.value4));
}

}  // namespace

float BacklogRatio(uint32_t writeIndex, uint32_t lastIndex) {
    // Adding kRingSlots keeps the unsigned difference from going below zero once the writer has
    // wrapped. With writeIndex 2 and lastIndex kRingSlots - 3 the backlog is 5. A reader exactly
    // one lap behind counts as 0.
    const uint32_t backlog = (writeIndex + kRingSlots - lastIndex % kRingSlots) % kRingSlots;
    return static_cast<float>(backlog) * kBacklogUnit;
}

// A row outside the table changes nothing. Otherwise the host gets the profile and the ring keeps
// its rate, which RateRequest compares with and ChannelStreamRate reports. Without a ring just the
// host is told.
void ApplyProfile(int32_t channel, FrameRing* ring, int32_t row) {
    if (row < 0 || row >= kProfileRows) return;
    const QualityProfile& profile = serverState.profileTable[row];
    CallHost(channel, 1, 0, profile);
    if (ring != nullptr) ring->streamRate = profile.rate;
}

// Reading the level needs the channel's attachLock held by the caller. Starting lastIndex at
// writeIndex means the session begins with no backlog from frames stored before it.
void BeginRateSession(RateSession* session, const FrameRing* ring) {
    session->calmPasses = 0;
    if (HasChannelEntry(session->channel)) session->levelSeen = Level(session->channel);
    if (ring != nullptr) session->lastIndex = ring->writeIndex.load(std::memory_order_relaxed);
}

// The channel is named through the session throughout: the held lock is
// attachLock[session->channel], and the analysis matches it by that name.
void AttachProfile(RateSession* session) {
    if (!HasChannelEntry(session->channel)) return;
    FrameRing* ring = ChannelRing(session->channel);
    if (ring == nullptr) return;
    const int32_t level = Level(session->channel);
    // Reads 0 only while this session is not yet counted, so this step must come before the count
    // goes up. The first viewer sets the profile; later ones take the stream as it is, except for
    // the case below.
    if (ring->viewerCount.load(std::memory_order_relaxed) == 0) {
        ApplyProfile(session->channel, ring, OwnRow(session, level));
    } else if (session->remote && ring->remoteViewers == 0 && ring->localViewers > 0) {
        // The first remote viewer to join local ones moves the stream from the local row to the
        // remote row of the same level.
        ApplyProfile(session->channel, ring, level);
        session->levelSeen = level;
    }
}

void BacklogStep(RateSession* session, float ratio) {
    const int32_t channel = session->channel;
    if (!HasChannelEntry(channel)) return;
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = ChannelRing(channel);
    if (ring == nullptr) return;
    int32_t level = Level(channel);
    // A level above levelSeen means another viewer has raised it since this session last looked.
    // With levelSeen 0 and a stored level of 1, this call raises nothing and just notes the 1 at
    // the end, so one backlog is not answered twice.
    if (level < kTopLevel && session->levelSeen >= level) {
        ++level;
        // A steep backlog goes up two levels, but the second step checks the top again: from
        // kTopLevel - 1 it is still one.
        if (level < kTopLevel && ratio >= kBacklogSteep) ++level;
        serverState.profileIndex[channel] = level;
        if (session->remote) {
            // A local session's step is stored in any case, but while remote viewers share the
            // ring the running profile is left alone.
            ApplyProfile(channel, ring, level);
        } else if (ring->remoteViewers == 0) {
            ApplyProfile(channel, ring, kLocalRowBase + level);
        }
    }
    session->levelSeen = serverState.profileIndex[channel];
}

void CalmStep(RateSession* session) {
    const int32_t channel = session->channel;
    if (!HasChannelEntry(channel)) return;
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = ChannelRing(channel);
    if (ring == nullptr) return;
    // The count is kept on this return so that the calm run can go on growing. The comparison is
    // strict: if 10 is needed, the 11th calm pass gets through.
    if (session->calmPasses <= CalmRunNeeded(session->levelSeen)) return;
    const int32_t level = Level(channel);
    // The level comes down for a sole viewer; with several, one calm session says nothing about
    // the others.
    if (level > 0 && ring->viewerCount.load(std::memory_order_relaxed) == 1) {
        serverState.profileIndex[channel] = level - 1;
        ApplyProfile(channel, ring, OwnRow(session, level - 1));
        session->levelSeen = level - 1;
    }
    // Also reached when no step down was possible, so the next attempt needs a whole new run.
    session->calmPasses = 0;
}

void GapStep(RateSession* session) {
    const int32_t channel = session->channel;
    if (!HasChannelEntry(channel)) return;
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = ChannelRing(channel);
    if (ring == nullptr) return;
    int32_t level = Level(channel);
    if (level < kTopLevel && session->levelSeen >= level) {
        ++level;
        serverState.profileIndex[channel] = level;
        // Unlike BacklogStep, a raise here is applied for local sessions too, on the remote row as
        // soon as any viewer of the ring is remote.
        const bool remoteRow = session->remote || ring->remoteViewers > 0;
        ApplyProfile(channel, ring, remoteRow ? level : kLocalRowBase + level);
        // Skips to the writer's position, so frames behind the gap do not count as backlog against
        // the new level.
        session->lastIndex = ring->writeIndex.load(std::memory_order_relaxed);
    }
    session->levelSeen = level;
}

void RatePass(RateSession* session, float ratio) {
    if (ratio >= kBacklogRaise) BacklogStep(session, ratio);
    if (ratio <= kCalmRatio) {
        // Counted before the call, because CalmStep compares the count that includes this pass. A
        // ratio above kCalmRatio breaks the run, even when it is too small to raise the level.
        ++session->calmPasses;
        CalmStep(session);
    } else {
        session->calmPasses = 0;
    }
}

void RateRequest(int32_t channel, int32_t wantedRate) {
    if (!HasChannelEntry(channel)) return;
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = ChannelRing(channel);
    if (ring == nullptr) return;
    // Widened so that a negative request compares as negative: -1 against a current 500 asks for
    // less, not for a huge unsigned rate.
    const int64_t wanted = wantedRate;
    const int64_t current = ring->streamRate;
    if (wanted == current) return;
    // Moves one level toward the request, not to the rate itself; a lower level stands for a
    // higher rate. At level 0 a request for more stays at 0 and applies that row again.
    const int32_t level = ClampLevel(Level(channel) + (wanted > current ? -1 : 1));
    serverState.profileIndex[channel] = level;
    ApplyProfile(channel, ring, level);
}

uint32_t ChannelStreamRate(int32_t channel) {
    if (!HasChannelEntry(channel)) return 0;
    platform::LockGuard hold(&serverState.attachLock[channel]);
    const FrameRing* ring = ChannelRing(channel);
    return ring != nullptr ? ring->streamRate : 0;
}

// Takes no lock itself, so the caller must hold the channel's attachLock, under which the other
// functions here change profileIndex.
void RestoreProfile(int32_t channel) {
    if (!HasChannelEntry(channel)) return;
    // Reset before the test below, so the next session starts from kIdleLevel even when the host
    // is not called.
    serverState.profileIndex[channel] = kIdleLevel;
    if (serverState.pcSubStreamConnect[channel].load(std::memory_order_relaxed) > 0) return;
    // The flags are the reverse of ApplyProfile's: apply 0, restore 1. The ring's streamRate is
    // not changed here.
    CallHost(channel, 0, 1, serverState.profileTable[kRestoreRow]);
}
