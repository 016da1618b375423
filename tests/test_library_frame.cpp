#include <gtest/gtest.h>

#include <chrono>

#include "buffering/ring_pool.h"
#include "frame/server_state.h"
#include "test_support.h"

namespace {

// Host procedures use the exports' calling convention.
int32_t MOBILE_CALL IgnoreKeyFrameRequest(int32_t, int32_t) { return 0; }

class LibraryFrameTest : public StartedLibraryTest {};

TEST_F(LibraryFrameTest, InitMakesTheStateAndServesNothingYet) {
    EXPECT_EQ(GetServerState(), 0);
    RingPool* pool = serverState.ringPool.load();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(PoolRingCount(), 8);
    for (int ch = 0; ch < kChannelTableSize; ++ch) {
        EXPECT_EQ(serverState.pictureWidth[ch].load(), 352u);
        EXPECT_EQ(serverState.pictureHeight[ch].load(), 288u);
        EXPECT_EQ(serverState.profileIndex[ch], 1);
    }
    const QualityProfile row5 = serverState.profileTable[5];
    EXPECT_EQ(row5.rate, 15u);
    EXPECT_EQ(row5.value2, 4u);
    EXPECT_EQ(row5.value3, 512u);
    EXPECT_EQ(row5.value4, 60u);
    EXPECT_EQ(serverState.profileTable[4].rate, 3u);
    EXPECT_EQ(serverState.profileTable[9].value3, 280u);
}

TEST_F(LibraryFrameTest, StatusAndSettingsExports) {
    EXPECT_EQ(SetChannelCount(-7), 0);
    EXPECT_EQ(serverState.channelCount.load(), -7);
    EXPECT_EQ(SetChannelCount(100), 0);
    EXPECT_EQ(serverState.channelCount.load(), 100);

    for (int32_t ch : {-1, 0, 63, 64, 1000}) EXPECT_EQ(GetChannelState(ch), 0) << ch;

    EXPECT_EQ(Mobile_SetPCSubStreamConnect(3, 1), 0);
    EXPECT_EQ(serverState.pcSubStreamConnect[3].load(), 1);
    EXPECT_EQ(Mobile_SetPCSubStreamConnect(40, 1), 0);
    EXPECT_EQ(Mobile_SetPCSubStreamConnect(0xFFFFFFFFu, 1), 0);

    Mobile_SetMakeIFrameEx(IgnoreKeyFrameRequest);
    EXPECT_EQ(serverState.makeIFrameProc.load(), &IgnoreKeyFrameRequest);
    Mobile_SetMakeIFrameEx(nullptr);
    EXPECT_EQ(serverState.makeIFrameProc.load(), nullptr);
    Mobile_SetIBPSubStreamEx(nullptr);
    EXPECT_EQ(serverState.ibpSubStreamProc.load(), nullptr);
}

TEST_F(LibraryFrameTest, MobileConnectCountsTheViewersOfAServingChannel) {
    uint32_t viewers = 77;
    EXPECT_EQ(Mobile_GetMobileConnect(2, &viewers), -1);  // not serving
    EXPECT_EQ(viewers, 0u);
    serverState.serverRunning = 1;
    viewers = 77;
    EXPECT_EQ(Mobile_GetMobileConnect(36, &viewers), -1);
    EXPECT_EQ(viewers, 0u);
    viewers = 77;
    EXPECT_EQ(Mobile_GetMobileConnect(2, &viewers), 0);
    EXPECT_EQ(viewers, 0u);

    FrameRing* ring = AcquireRing(serverState.ringPool.load());
    ring->viewerCount = 3;
    serverState.channelRings[2] = ring;
    EXPECT_EQ(GetChannelState(2), 1);
    EXPECT_EQ(Mobile_GetMobileConnect(2, &viewers), 0);
    EXPECT_EQ(viewers, 3u);
    EXPECT_EQ(Mobile_GetMobileConnect(2, nullptr), -1);
    serverState.serverRunning = 0;
}

TEST_F(LibraryFrameTest, DestroyPausesAndGivesBackEveryRing) {
    FrameRing* ring = AcquireRing(serverState.ringPool.load());
    serverState.channelRings[9] = ring;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    for (int ch = 0; ch < kMaxChannels; ++ch) EXPECT_EQ(serverState.channelRings[ch], nullptr);
    EXPECT_EQ(serverState.ringPool.load(), nullptr);
    ASSERT_EQ(InitMobileDll(), 0);  // the fixture destroys it again
}

TEST(LibraryLifecycleTest, DestroyWithoutInitAndTwiceThenInitAgain) {
    EXPECT_EQ(DestroyMobileDll(), 0);  // never started
    EXPECT_EQ(DestroyMobileDll(), 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(InitMobileDll(), 0);
        {
            // Every lock made by the start works, relayQueueLock included.
            platform::LockGuard relay(&serverState.relayQueueLock);
            platform::LockGuard verify(&serverState.verifyLock);
            platform::LockGuard attach(&serverState.attachLock[63]);
            platform::LockGuard frame(&serverState.frameLock[63]);
            EXPECT_EQ(PoolRingCount(), 8);
        }
        EXPECT_EQ(DestroyMobileDll(), 0);
    }
    EXPECT_EQ(DestroyMobileDll(), 0);
}

}  // namespace
