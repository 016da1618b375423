// Stream rate control: the steps that move a channel's quality level (its
// profileIndex, channel_table.h) and hand the host the matching profile
// through its sub-stream procedure, storing the profile's rate as the
// channel's streamRate. It owns the profile table, written by
// InitMobileDll alone. Levels, rates and the host's calls are guarded by the
// channel's attachLock: the calls marked REQUIRES expect the caller to hold
// it, the other steps take it. A channel without a table entry (below 0, 36
// and up) changes nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "buffering/channel_table.h"
#include "wire/quality_profiles.h"

struct FrameRing;

// Filled from kProfileTable by InitMobileDll.
extern QualityProfile profileTable[kProfileRows];

// InitMobileDll: fills profileTable, sets every channel's level to 1 and
// clears the rows in force.
void ResetRateControl();

constexpr int32_t kTopLevel = 4;
constexpr int32_t kIdleLevel = 1;     // the level while nobody watches
constexpr int32_t kLocalRowBase = 5;  // rows 5 to 9: only local viewers
constexpr int32_t kRestoreRow = 5;

// A viewer's backlog thresholds, as ratios of the ring's 36 slots.
constexpr float kBacklogUnit = 0.027777778f;  // 1/36 in single precision
constexpr float kBacklogRaise = 0.5f;         // BacklogStep from here
constexpr float kBacklogSteep = 0.6f;         // two levels at once from here
constexpr float kCalmRatio = 0.2f;            // calm at or below

// A lone viewer's level falls by one after an unbroken run of more calm
// passes than CalmRunNeeded(levelSeen): 1250 at level 0, 50 fewer for each
// level up, so a channel pushed far down recovers a little sooner.
constexpr int32_t kCalmRunAtLevel0 = 1250;
constexpr int32_t kCalmRunPerLevel = 50;
constexpr int32_t CalmRunNeeded(int32_t levelSeen) {
    return kCalmRunAtLevel0 - kCalmRunPerLevel * levelSeen;
}

// The profile row the library last applied to a channel, and its rate:
// copies for Mobile_GetChannelStats, written under the channel's attachLock
// as one value and read without it. Row -1 and rate 0 while no phone
// watches.
struct RowInForce {
    int32_t row;
    uint32_t rate;
};
RowInForce RateInForceOf(int32_t channel);

// A viewer's rate state, embedded in the viewer.
struct RateSession {
    int32_t channel;
    bool remote;         // relay viewers count as remote
    int32_t levelSeen;   // the level as this viewer last saw or set it
    int32_t calmPasses;  // unbroken run of calm passes
    uint32_t lastIndex;  // ring index the backlog is counted from
};

// The frames from lastIndex to the newest frame the ring holds, as the ring's
// indexes tell it.
uint32_t RingBacklog(uint32_t writeIndex, uint32_t lastIndex);
// A backlog in frames as a share of the ring's 36 slots.
float BacklogRatio(uint32_t frames);

// Calls the host's procedure (when registered, and while the host may still
// be called) in the apply form with the row's values, then, while a ring is
// attached, sets the channel's streamRate to the row's rate.
void ApplyProfile(Channel& channel, int32_t row) REQUIRES(channel.attachLock);

// The start values of Attach: levelSeen the channel's level, calmPasses 0,
// lastIndex the ring's writeIndex. channel is session->channel's.
void BeginRateSession(Channel& channel, RateSession* session, const FrameRing* ring)
    REQUIRES(channel.attachLock);

// A viewer joins, before it is counted in the channel's viewer counts; it has
// set levelSeen. channel is session->channel's.
void AttachProfile(Channel& channel, RateSession* session) REQUIRES(channel.attachLock);

// Backlog ratio of 0.5 or more. Takes attachLock.
void BacklogStep(RateSession* session, float ratio);
// Ratio of 0.2 or less; the caller has already counted the pass in
// calmPasses. Takes attachLock.
void CalmStep(RateSession* session);
// ReadFrame lost frames; the caller has set calmPasses to 0. Takes attachLock.
void GapStep(RateSession* session);

// What one pass of a viewer asks of rate control, with the ratio just
// measured: a calm pass is counted in the run, any other breaks it; a step
// is due from a backlog of 0.5, or once the calm run is long enough. Telling
// which is due takes no lock, and notes a level that another viewer raised
// when the step could do no more than that.
enum class RateStepDue : uint8_t { kNone, kBacklog, kCalm };
RateStepDue RatePassStep(RateSession* session, float ratio);

// Runs the step that RatePassStep found due, with the ratio it measured.
// Takes attachLock; may call the host.
void RunRateStep(RateSession* session, RateStepDue due, float ratio);

// A phone's SetRate for channel (already checked as valid): one level step
// towards the wanted rate, remote half. Takes attachLock of channel.
void RateRequest(int32_t channel, int32_t wantedRate);

// GetRate's answer: the channel's streamRate, or 0 when the
// channel has no entry or nobody watches it. Takes attachLock of channel.
uint32_t ChannelStreamRate(int32_t channel);

// The channel's last viewer has left: level back to 1, and the host's
// restore call unless it uses the sub-stream itself.
void RestoreProfile(Channel& channel) REQUIRES(channel.attachLock);
