#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "buffering/ring_pool.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "engine/rate_control.h"
#include "test_support.h"

namespace {

// A viewer's pass as the library runs it: the sender tells which step is
// due, the lane runs it.
void RatePassAndStep(RateSession* session, float ratio) {
    RunRateStep(session, RatePassStep(session, ratio), ratio);
}

using Call = SubStreamCall;

constexpr int32_t kChannel = 2;
// Kept small so that a reader more than five frames behind has an index wrapped past the ring's
// end.
constexpr uint32_t kWriteIndex = 5;

// A ring taken from the pool and attached to channel as Attach does, with
// the channel's viewers and rate.
FrameRing* Publish(int32_t channel, uint32_t remoteViewers, uint32_t localViewers,
                   uint32_t streamRate) {
    Channel& c = ChannelAt(channel);
    platform::LockGuard hold(&c.attachLock);
    FrameRing* ring = AttachRing(c);
    if (ring == nullptr) return nullptr;
    c.remoteViewers = remoteViewers;
    c.localViewers = localViewers;
    c.streamRate = streamRate;
    ring->writeIndex.store(kWriteIndex);
    SetChannelViewers(c, ring, remoteViewers + localViewers);
    return ring;
}

uint32_t StreamRateOf(int32_t channel) {
    platform::LockGuard hold(&ChannelAt(channel).attachLock);
    return ChannelAt(channel).streamRate;
}

class RateControlTest : public StartedLibraryTest {
protected:
    void SetUp() override {
        StartedLibraryTest::SetUp();
        // The record is cleared after the base set-up, so a test sees just the calls it causes
        // itself.
        ForgetHostCalls();
        Mobile_SetIBPSubStreamEx(RecordSubStreamCall);
    }
};

// Pairs sit on both sides of each limit: 7 frames are calm and 8 are not, 18 raise the level, 22
// raise it steeply. The last four rows wrap round the 36 slots: write index 3 with last index 30
// is 9 frames behind, 3 with 32 is 7, and 4 with 18 is 22.
TEST(BacklogRatio, ThresholdsInWholeFrames) {
    // clang-format off
    const struct {
        uint32_t writeIndex, lastIndex;
        bool raise, steep, calm;
    } cases[] = {
        {0, 0, false, false, true},  {7, 0, false, false, true},  {8, 0, false, false, false},
        {17, 0, false, false, false}, {18, 0, true, false, false}, {21, 0, true, false, false},
        {22, 0, true, true, false},   {35, 0, true, true, false},  {3, 30, false, false, false},
        {3, 32, false, false, true},
        {0, 18, true, false, false},  {4, 18, true, true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writeIndex << " " << c.lastIndex);
        const float ratio = BacklogRatio(RingBacklog(c.writeIndex, c.lastIndex));
        EXPECT_EQ(ratio >= kBacklogRaise, c.raise);
        EXPECT_EQ(ratio >= kBacklogSteep, c.steep);
        EXPECT_EQ(ratio <= kCalmRatio, c.calm);
    }
}

// Selects the library call a row exercises, and with it the meaning of the row's argument.
enum class Step { Attach, Pass, Gap, SetRate, Restore };

struct Case {
    const char* name;
    Step step;
    // Selects the profile: at level 1 a first remote viewer gets rate 10 and a first local one 13.
    // A remote viewer joining a local one brings the stream down to 10, and a local one joining a
    // remote one changes nothing.
    bool remote;  // the session's locality
    uint32_t remoteViewers, localViewers, streamRate;  // the ring before
    // The channel's level and the session's copy of it. A session may raise the level only while
    // the two agree; with level 2 and levelSeen 1 a backlog of 22 just updates the copy to 2,
    // since another viewer has already reacted.
    int32_t level, levelSeen;
    int32_t argument;  // Pass: backlog in frames; SetRate: wanted rate; Restore: PC flag
    int32_t calmPasses;
    // Expected afterwards.
    std::vector<Call> calls;
    int32_t levelAfter, levelSeenAfter;
    // Checked only when a ring was published; rows without one carry 0 here.
    uint32_t streamRateAfter;
    int32_t calmPassesAfter = 0;
    bool published = true;
    // When false the host procedure is taken away: level and rate still move as usual, and only
    // the call is absent.
    bool registered = true;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr int32_t C = kChannel;

// clang-format off
const Case kCases[] = {
    // Attach: the ring's counts before this session is counted.
    {"FirstRemote", Step::Attach, true, 0, 0, 0, 1, 1, 0, 0, {{C, 1, 0, 10, 5, 130, 40}}, 1, 1, 10},
    {"FirstLocal", Step::Attach, false, 0, 0, 0, 1, 1, 0, 0, {{C, 1, 0, 13, 5, 420, 50}}, 1, 1, 13},
    {"FirstRemoteAtLevel3", Step::Attach, true, 0, 0, 0, 3, 3, 0, 0, {{C, 1, 0, 5, 6, 70, 20}}, 3, 3, 5},
    {"RemoteJoinsLocal", Step::Attach, true, 0, 1, 13, 1, 1, 0, 0, {{C, 1, 0, 10, 5, 130, 40}}, 1, 1, 10},
    {"LocalJoinsRemote", Step::Attach, false, 1, 0, 10, 1, 1, 0, 0, {}, 1, 1, 10},
    {"RemoteJoinsRemote", Step::Attach, true, 1, 1, 10, 1, 1, 0, 0, {}, 1, 1, 10},
    {"FirstRemoteNoProcedure", Step::Attach, true, 0, 0, 0, 1, 1, 0, 0, {}, 1, 1, 10, 0, true, false},
    // Backlog passes.
    {"Backlog18", Step::Pass, true, 1, 0, 10, 1, 1, 18, 40, {{C, 1, 0, 8, 5, 90, 32}}, 2, 2, 8},
    {"Backlog22", Step::Pass, true, 1, 0, 10, 1, 1, 22, 0, {{C, 1, 0, 5, 6, 70, 20}}, 3, 3, 5},
    {"Backlog22AtLevel3", Step::Pass, true, 1, 0, 5, 3, 3, 22, 0, {{C, 1, 0, 3, 6, 50, 12}}, 4, 4, 3},
    {"BacklogAtLevel4", Step::Pass, true, 1, 0, 3, 4, 4, 35, 0, {}, 4, 4, 3},
    {"BacklogAtLevel4SeenLower", Step::Pass, true, 1, 0, 3, 4, 2, 20, 0, {}, 4, 4, 3},
    {"Backlog17", Step::Pass, true, 1, 0, 10, 1, 1, 17, 900, {}, 1, 1, 10},
    {"BacklogLocalAlone", Step::Pass, false, 0, 1, 13, 1, 1, 18, 0, {{C, 1, 0, 12, 5, 380, 48}}, 2, 2, 12},
    {"BacklogLocalWithRemote", Step::Pass, false, 1, 1, 10, 1, 1, 22, 0, {}, 3, 3, 10},
    {"BacklogLevelRaisedByOther", Step::Pass, true, 2, 0, 8, 2, 1, 22, 0, {}, 2, 2, 8},
    {"BacklogNoRing", Step::Pass, true, 1, 0, 10, 1, 1, 22, 0, {}, 1, 1, 0, 0, false},
    {"BacklogNoProcedure", Step::Pass, true, 1, 0, 10, 1, 1, 18, 0, {}, 2, 2, 8, 0, true, false},
    // Calm passes: the threshold at level 2 is 1150, which the pass must exceed.
    {"CalmDrops", Step::Pass, true, 1, 0, 8, 2, 2, 7, 1150, {{C, 1, 0, 10, 5, 130, 40}}, 1, 1, 10},
    {"CalmBelowThreshold", Step::Pass, true, 1, 0, 8, 2, 2, 7, 1149, {}, 2, 2, 8, 1150},
    {"CalmLocalDrops", Step::Pass, false, 0, 1, 12, 2, 2, 0, 1150, {{C, 1, 0, 13, 5, 420, 50}}, 1, 1, 13},
    {"CalmTwoViewers", Step::Pass, true, 1, 1, 8, 2, 2, 0, 1150, {}, 2, 2, 8},
    {"CalmAtLevel0", Step::Pass, true, 1, 0, 12, 0, 0, 0, 1250, {}, 0, 0, 12},
    // The threshold follows the session's levelSeen (1: 1200), not the level (3: 1100).
    {"CalmThresholdFromLevelSeen", Step::Pass, true, 1, 0, 5, 3, 1, 7, 1150, {}, 3, 1, 5, 1151},
    {"CalmDropsPastLevelSeenThreshold", Step::Pass, true, 1, 0, 5, 3, 1, 7, 1200, {{C, 1, 0, 8, 5, 90, 32}}, 2, 2, 8},
    {"CalmBrokenByBacklog8", Step::Pass, true, 1, 0, 8, 2, 2, 8, 1150, {}, 2, 2, 8},
    // Lost frames, 10 frames behind.
    {"GapRemote", Step::Gap, true, 1, 0, 10, 1, 1, 10, 0, {{C, 1, 0, 8, 5, 90, 32}}, 2, 2, 8},
    {"GapLocalAlone", Step::Gap, false, 0, 1, 13, 1, 1, 10, 0, {{C, 1, 0, 12, 5, 380, 48}}, 2, 2, 12},
    {"GapLocalWithRemote", Step::Gap, false, 1, 1, 10, 1, 1, 10, 0, {{C, 1, 0, 8, 5, 90, 32}}, 2, 2, 8},
    {"GapAtLevel4", Step::Gap, true, 1, 0, 3, 4, 4, 10, 0, {}, 4, 4, 3},
    {"GapLevelRaisedByOther", Step::Gap, true, 2, 0, 5, 3, 2, 10, 0, {}, 3, 3, 5},
    {"GapNoRing", Step::Gap, true, 1, 0, 10, 1, 1, 10, 0, {}, 1, 1, 0, 0, false},
    // SetRate.
    {"SetRateUp", Step::SetRate, true, 1, 0, 10, 1, 1, 12, 0, {{C, 1, 0, 12, 5, 200, 48}}, 0, 1, 12},
    {"SetRateDownLocal", Step::SetRate, false, 0, 1, 13, 1, 1, 11, 0, {{C, 1, 0, 8, 5, 90, 32}}, 2, 1, 8},
    {"SetRateEqual", Step::SetRate, true, 1, 0, 10, 1, 1, 10, 0, {}, 1, 1, 10},
    {"SetRateFarUpAtLevel0", Step::SetRate, true, 1, 0, 12, 0, 0, 1000, 0, {{C, 1, 0, 12, 5, 200, 48}}, 0, 0, 12},
    {"SetRateNegativeAtLevel4", Step::SetRate, true, 1, 0, 3, 4, 4, -1, 0, {{C, 1, 0, 3, 6, 50, 12}}, 4, 4, 3},
    {"SetRateNobodyWatches", Step::SetRate, true, 0, 0, 0, 1, 1, 99, 0, {}, 1, 1, 0, 0, false},
    // The last viewer left.
    {"RestorePc0", Step::Restore, true, 0, 0, 5, 3, 3, 0, 0, {{C, 0, 1, 15, 4, 512, 60}}, 1, 3, 5},
    {"RestorePc1", Step::Restore, true, 0, 0, 5, 3, 3, 1, 0, {}, 1, 3, 5},
    {"RestorePcNegative", Step::Restore, true, 0, 0, 5, 0, 0, -1, 0, {{C, 0, 1, 15, 4, 512, 60}}, 1, 0, 5},
    {"RestoreNoProcedure", Step::Restore, true, 0, 0, 5, 3, 3, 0, 0, {}, 1, 3, 5, 0, true, false},
};
// clang-format on

class RateStepTest : public RateControlTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RateStepTest, Step) {
    const Case& c = GetParam();
    FrameRing* ring = nullptr;
    if (c.published) {
        ring = Publish(kChannel, c.remoteViewers, c.localViewers, c.streamRate);
        ASSERT_NE(ring, nullptr);
    }
    if (!c.registered) Mobile_SetIBPSubStreamEx(nullptr);
    SetLevel(kChannel, c.level);
    RateSession session{kChannel, c.remote, c.levelSeen, c.calmPasses, 0};
    session.lastIndex = (kWriteIndex + kRingSlots - static_cast<uint32_t>(c.argument) % kRingSlots) %
                        kRingSlots;
    const uint32_t lastIndexBefore = session.lastIndex;
    bool movesLastIndex = false;

    switch (c.step) {
        case Step::Attach: {
            platform::LockGuard hold(&ChannelAt(session.channel).attachLock);
            BeginRateSession(ChannelAt(session.channel), &session, ring);
            EXPECT_EQ(session.levelSeen, c.level);
            EXPECT_EQ(session.lastIndex, kWriteIndex);
            AttachProfile(ChannelAt(session.channel), &session);
            break;
        }
        case Step::Pass:
            RatePassAndStep(&session, BacklogRatio(RingBacklog(kWriteIndex, session.lastIndex)));
            break;
        case Step::Gap:
            session.calmPasses = 0;
            GapStep(&session);
            movesLastIndex = !c.calls.empty();
            break;
        case Step::SetRate:
            RateRequest(kChannel, c.argument);
            break;
        case Step::Restore: {
            Mobile_SetPCSubStreamConnect(kChannel, c.argument);
            platform::LockGuard hold(&ChannelAt(kChannel).attachLock);
            RestoreProfile(ChannelAt(kChannel));
            break;
        }
    }

    EXPECT_EQ(SubStreamCalls(), c.calls);
    EXPECT_EQ(Level(kChannel), c.levelAfter);
    EXPECT_EQ(session.levelSeen, c.levelSeenAfter);
    EXPECT_EQ(session.calmPasses, c.calmPassesAfter);
    if (ring != nullptr) {
        EXPECT_EQ(StreamRateOf(kChannel), c.streamRateAfter);
        EXPECT_EQ(ring->viewerCount.load(), c.remoteViewers + c.localViewers);
    }
    if (c.step != Step::Attach) {
        EXPECT_EQ(session.lastIndex, movesLastIndex ? kWriteIndex : lastIndexBefore);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, RateStepTest, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RateControlTest, TwoLaggingSessions) {
    FrameRing* ring = Publish(kChannel, 2, 0, 10);
    ASSERT_NE(ring, nullptr);
    RateSession first{kChannel, true, 1, 0, 0};
    RateSession second{kChannel, true, 1, 0, 0};
    BacklogStep(&first, 0.5f);
    BacklogStep(&second, 0.5f);
    EXPECT_EQ(SubStreamCalls(), (std::vector<Call>{{kChannel, 1, 0, 8, 5, 90, 32}}));
    EXPECT_EQ(Level(kChannel), 2);
    EXPECT_EQ(second.levelSeen, 2);
    // Having seen the new level, the second session may raise it itself.
    BacklogStep(&second, 0.5f);
    EXPECT_EQ(Level(kChannel), 3);
    EXPECT_EQ(StreamRateOf(kChannel), 5u);
    EXPECT_EQ(ChannelStreamRate(kChannel), 5u);
    EXPECT_EQ(ChannelStreamRate(kChannel + 1), 0u);  // nobody watches
    EXPECT_EQ(first.levelSeen, 2);
}

TEST_F(RateControlTest, CalmRunLowersALoneViewerOnly) {
    FrameRing* ring = Publish(kChannel, 1, 0, 8);
    ASSERT_NE(ring, nullptr);
    SetLevel(kChannel, 2);
    RateSession session{kChannel, true, 2, 0, kWriteIndex - 7};
    const float calm = BacklogRatio(RingBacklog(kWriteIndex, session.lastIndex));
    int32_t pass = 0;
    while (SubStreamCalls().empty() && pass < 3000) {
        ++pass;
        RatePassAndStep(&session, calm);
    }
    EXPECT_EQ(pass, (25 - 2) * 50 + 1);
    EXPECT_EQ(Level(kChannel), 1);
    EXPECT_EQ(session.calmPasses, 0);

    // With a second viewer the level holds, however long the calm lasts.
    {
        platform::LockGuard hold(&ChannelAt(kChannel).attachLock);
        ChannelAt(kChannel).remoteViewers = 2;
        SetChannelViewers(ChannelAt(kChannel), ring, 2);
    }
    ForgetHostCalls();
    for (int32_t i = 0; i < 3000; ++i) RatePassAndStep(&session, calm);
    EXPECT_TRUE(SubStreamCalls().empty());
    EXPECT_EQ(Level(kChannel), 1);
}

// The steps whose caller holds the channel's attach lock take the channel
// itself, so only channels of the lock table (0 to 63) can reach them; those
// without a table entry must leave before they touch anything.
void StepsThatExpectTheLock(RateSession* session) {
    if (session->channel < 0 || session->channel >= kMaxChannels) return;
    Channel& channel = ChannelAt(session->channel);
    platform::LockGuard hold(&channel.attachLock);
    RestoreProfile(channel);
    AttachProfile(channel, session);
}

TEST_F(RateControlTest, ChannelsWithoutAnEntryChangeNothing) {
    // A ring in channelRings beyond the 36-entry tables, as a host with a
    // channel count above 36 could never get through IsServedChannel.
    FrameRing* ring = Publish(40, 1, 0, 10);
    ASSERT_NE(ring, nullptr);
    for (int32_t channel : {-1, 36, 40, 63, 64, 100000}) {
        RateSession session{channel, true, 1, 2000, 0};
        BacklogStep(&session, 0.9f);
        CalmStep(&session);
        GapStep(&session);
        RateRequest(channel, 99);
        StepsThatExpectTheLock(&session);
        EXPECT_EQ(session.levelSeen, 1);
        EXPECT_EQ(ChannelStreamRate(channel), 0u);
    }
    EXPECT_TRUE(SubStreamCalls().empty());
    EXPECT_EQ(StreamRateOf(40), 10u);
}

}  // namespace
