#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "buffering/ring_pool.h"
#include "engine/rate_control.h"
#include "library/lifecycle.h"
#include "library/seams/drain_bound.h"
#include "loopback.h"
#include "platform/test_seams.h"
#include "relay/relay_queue.h"
#include "state/server_state.h"
#include "test_support.h"

namespace {

// Host procedures use the exports' calling convention.
int32_t MOBILE_CALL IgnoreKeyFrameRequest(int32_t, int32_t) { return 0; }

class LibraryFrameTest : public StartedLibraryTest {};

TEST_F(LibraryFrameTest, InitMakesTheStateAndServesNothingYet) {
    EXPECT_EQ(GetServerState(), 0);
    RingPool* pool = channelTable.ringPool.load();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(PoolRingCount(), 8);
    for (int ch = 0; ch < kChannelTableSize; ++ch) {
        EXPECT_EQ(serverState.pictureWidth[ch].load(), 352u);
        EXPECT_EQ(serverState.pictureHeight[ch].load(), 288u);
        EXPECT_EQ(Level(ch), 1);
    }
    const QualityProfile row5 = profileTable[5];
    EXPECT_EQ(row5.rate, 15u);
    EXPECT_EQ(row5.value2, 4u);
    EXPECT_EQ(row5.value3, 512u);
    EXPECT_EQ(row5.value4, 60u);
    EXPECT_EQ(profileTable[4].rate, 3u);
    EXPECT_EQ(profileTable[9].value3, 280u);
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

    {
        platform::LockGuard hold(&ChannelAt(2).attachLock);
        SetChannelViewers(ChannelAt(2), AttachRing(ChannelAt(2)), 3);
    }
    EXPECT_EQ(GetChannelState(2), 1);
    EXPECT_EQ(Mobile_GetMobileConnect(2, &viewers), 0);
    EXPECT_EQ(viewers, 3u);
    EXPECT_EQ(Mobile_GetMobileConnect(2, nullptr), -1);

    // A host procedure runs under the channel's attachLock and may wait for
    // a host thread that asks for the viewers meanwhile.
    std::atomic<bool> answered{false};
    uint32_t seen = 0;
    {
        platform::LockGuard hold(&ChannelAt(2).attachLock);
        std::thread host([&] {
            EXPECT_EQ(Mobile_GetMobileConnect(2, &seen), 0);
            answered = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(answered) << "the viewer count waited for attachLock";
        host.join();
    }
    EXPECT_EQ(seen, 3u);

    {
        platform::LockGuard hold(&ChannelAt(2).attachLock);
        SetChannelViewers(ChannelAt(2), AttachedRing(ChannelAt(2)), 0);
        DetachRing(ChannelAt(2));
    }
    EXPECT_EQ(Mobile_GetMobileConnect(2, &viewers), 0);
    EXPECT_EQ(viewers, 0u);
    serverState.serverRunning = 0;
}

TEST_F(LibraryFrameTest, DestroyGivesBackEveryRing) {
    {
        platform::LockGuard hold(&ChannelAt(9).attachLock);
        SetChannelViewers(ChannelAt(9), AttachRing(ChannelAt(9)), 2);
    }
    EXPECT_EQ(DestroyMobileDll(), 0);
    for (int ch = 0; ch < kMaxChannels; ++ch) {
        EXPECT_EQ(ChannelAt(ch).ring, nullptr);
        EXPECT_EQ(ChannelViewerCounts(ChannelAt(ch)).all, 0u);
    }
    EXPECT_EQ(channelTable.ringPool.load(), nullptr);
    ASSERT_EQ(InitMobileDll(), 0);  // the fixture destroys it again
}

// A library thread that uses the state until it is told to stop, or at the
// latest after 20 s.
std::atomic<bool> lingerRelease{false};
std::atomic<int32_t> lingerSawRings{-1};

void Linger(void* endAfterMs) {
    const uint64_t end = platform::MonotonicMs() + reinterpret_cast<uintptr_t>(endAfterMs);
    while (!lingerRelease && platform::MonotonicMs() < end) platform::SleepMs(5);
    platform::LockGuard attach(&ChannelAt(0).attachLock);
    RingPool* pool = channelTable.ringPool.load();
    if (pool == nullptr) return;
    platform::LockGuard hold(&pool->lock);
    lingerSawRings = pool->count;
}

void* EndAfter(uintptr_t milliseconds) { return reinterpret_cast<void*>(milliseconds); }

class LingeringThreadTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        lingerRelease = false;
        lingerSawRings = -1;
        ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    }
    void TearDown() override {
        lingerRelease = true;
        for (int i = 0; i < 2000 && ThreadsBesideSenders() > 0; ++i) platform::SleepMs(10);
        SetThreadDrainBoundForTests(0);
        EXPECT_EQ(DestroyMobileDll(), 0);
        TempDirTest::TearDown();
    }
};

TEST_F(LingeringThreadTest, DestroyWaitsForAThreadPastItsPause) {
    ASSERT_TRUE(platform::StartThread(Linger, EndAfter(1500)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(ThreadsBesideSenders(), 0);
    EXPECT_EQ(lingerSawRings, kStartRings) << "the state went before the thread";
    EXPECT_EQ(channelTable.ringPool.load(), nullptr);
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);  // for TearDown
}

TEST_F(LingeringThreadTest, InitAfterADestroyThatCouldNotDrain) {
    SetThreadDrainBoundForTests(100);
    ASSERT_TRUE(platform::StartThread(Linger, EndAfter(20000)));
    RingPool* pool = channelTable.ringPool.load();
    EXPECT_EQ(DestroyMobileDll(), 0);
    // The thread may still use all of it: nothing is freed or made anew.
    EXPECT_EQ(channelTable.ringPool.load(), pool);
    EXPECT_EQ(InitMobileDll(), MOBILE_INIT_STILL_STOPPING);
    EXPECT_EQ(channelTable.ringPool.load(), pool);
    EXPECT_EQ(PoolRingCount(), kStartRings);

    lingerRelease = true;
    for (int i = 0; i < 2000 && ThreadsBesideSenders() > 0; ++i) platform::SleepMs(10);
    ASSERT_EQ(ThreadsBesideSenders(), 0);
    EXPECT_EQ(lingerSawRings, kStartRings);
    // The thread is gone: the postponed clean-up runs, then a fresh start.
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    ASSERT_NE(channelTable.ringPool.load(), nullptr);
    EXPECT_EQ(PoolRingCount(), kStartRings);
    platform::LockGuard relay(&relayQueue.relayQueueLock);
    platform::LockGuard attach(&ChannelAt(0).attachLock);
}

// A library thread blocked in a receive on a silent connection, as a session
// waiting for its phone is: it leaves only once its socket is shut down.
std::atomic<uint64_t> receiveEndedMs{0};

void ReceiveUntilShutDown(void* socket) {
    uint8_t byte = 0;
    const auto server = static_cast<platform::Socket>(reinterpret_cast<uintptr_t>(socket));
    while (platform::SocketReceive(server, &byte, 1) > 0) {
    }
    receiveEndedMs = platform::MonotonicMs();
}

TEST_F(LingeringThreadTest, DestroyPausesBeforeItShutsDownABlockedThreadsSocket) {
    loopback::Pair pair;
    ASSERT_TRUE(loopback::Connect(&pair));
    ASSERT_TRUE(platform::SocketSetReceiveTimeout(pair.server, 20000));
    receiveEndedMs = 0;
    ASSERT_TRUE(platform::StartThread(
        ReceiveUntilShutDown, reinterpret_cast<void*>(static_cast<uintptr_t>(pair.server))));
    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_EQ(ThreadsBesideSenders(), 0);
    ASSERT_NE(receiveEndedMs.load(), 0u);
    EXPECT_GE(receiveEndedMs.load() - start, kStopPauseMs) << "shut down before the pause ended";
    platform::SocketClose(pair.server);
    platform::SocketClose(pair.client);
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);  // for TearDown
}

// In a directory of its own, whose configuration gives the listener no port.
class LibraryLifecycleTest : public TempDirTest {};

TEST_F(LibraryLifecycleTest, DestroyWithNoThreadLeftEndsItsPauseAtOnce) {
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    for (int i = 0; i < 500 && ThreadsBesideSenders() > 0; ++i) platform::SleepMs(10);
    ASSERT_EQ(ThreadsBesideSenders(), 0) << "the listener found a port";
    const uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_LT(platform::MonotonicMs() - start, kStopPauseMs);
}

// No library thread runs and the queue's lock is gone: its entries are
// emptied by hand, so that a request that got in would show.
void EmptyRelayEntries() NO_THREAD_SAFETY_ANALYSIS {
    std::memset(static_cast<void*>(relayQueue.pendingRelay), 0, sizeof(relayQueue.pendingRelay));
    platform::SharedRelay()->pendingRelayCount.store(0);
}

// Host threads calling MobileVerify and Mobile_SetMobileRelayReq all the way
// through a Destroy get their answers as before. After it, a relay request
// is answered and stored nowhere, until the next Init opens the queue again.
TEST_F(LibraryLifecycleTest, HostCallsThroughAndAfterDestroy) {
    SetChannelCount(4);
    const int32_t refused = MobileVerify("nobody", 6, "none", 4);  // before Init too
    RelayRequest request{};
    request.listedChannels = 1;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> wrong{0};
    auto hammer = [&](bool verify) {
        while (!stop.load()) {
            const int32_t answer = verify ? MobileVerify("nobody", 6, "none", 4)
                                          : Mobile_SetMobileRelayReq(&request);
            if (answer != (verify ? refused : 0)) ++wrong;
        }
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(InitMobileDll(), 0);
        EXPECT_EQ(platform::SharedRelay()->pendingRelayCount.load(), 0);
        std::thread verifier(hammer, true);
        std::thread relayer(hammer, false);
        platform::SleepMs(50);
        EXPECT_EQ(DestroyMobileDll(), 0);
        platform::SleepMs(50);
        stop = true;
        verifier.join();
        relayer.join();
        stop = false;
        EXPECT_EQ(wrong.load(), 0);

        EmptyRelayEntries();
        EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
        EXPECT_EQ(platform::SharedRelay()->pendingRelayCount.load(), 0);
        EXPECT_EQ(MobileVerify("nobody", 6, "none", 4), refused);
    }
    ASSERT_EQ(InitMobileDll(), 0);
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    EXPECT_EQ(platform::SharedRelay()->pendingRelayCount.load(), 1);
    EXPECT_EQ(DestroyMobileDll(), 0);
}

TEST_F(LibraryLifecycleTest, DestroyWithoutInitAndTwiceThenInitAgain) {
    EXPECT_EQ(DestroyMobileDll(), 0);  // never started
    EXPECT_EQ(DestroyMobileDll(), 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(InitMobileDll(), 0);
        {
            // Every lock made by the start works, relayQueueLock included.
            platform::LockGuard relay(&relayQueue.relayQueueLock);
            platform::LockGuard verify(&verifyLock);
            platform::LockGuard attach(&ChannelAt(63).attachLock);
            EXPECT_EQ(PoolRingCount(), 8);
        }
        EXPECT_EQ(DestroyMobileDll(), 0);
    }
    EXPECT_EQ(DestroyMobileDll(), 0);
}

}  // namespace

namespace {

// The host's procedures, each call's start time noted; the sub-stream
// procedure holds while told to, a few seconds at most, as a slow host does.
std::atomic<bool> holdSubStream{false};
std::atomic<bool> subStreamHeld{false};
std::mutex callTimesLock;
std::vector<uint64_t> callTimes;

void NoteCall() {
    std::lock_guard<std::mutex> hold(callTimesLock);
    callTimes.push_back(platform::MonotonicMs());
}

int32_t MOBILE_CALL HeldSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    NoteCall();
    for (int i = 0; i < 400 && holdSubStream.load(); ++i) {
        subStreamHeld = true;
        platform::SleepMs(10);
    }
    subStreamHeld = false;
    return 0;
}

int32_t MOBILE_CALL NotedKeyFrame(int32_t, int32_t) {
    NoteCall();
    return 0;
}

// A phone from 127.0.0.1 that watches channel.
std::unique_ptr<loopback::Phone> WatchingPhone(uint16_t port, int32_t channel) {
    return loopback::OpenedPhone(port, channel, {.from = "127.0.0.1"});
}

uint32_t Watching(int32_t channel) {
    uint32_t viewers = 0;
    return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 ? viewers : ~0u;
}

}  // namespace

// A SetRate's host call outlives DestroyMobileDll's drain. When it comes
// back, its viewer is ended and detached as the last of its channel, but
// the host hears nothing more: no restore, no key-frame request.
TEST_F(LibraryLifecycleTest, AHostProcedurePastTheDrainBoundIsTheLastHostCall) {
    SetChannelCount(4);
    Mobile_SetIBPSubStreamEx(HeldSubStream);
    Mobile_SetMakeIFrameEx(NotedKeyFrame);
    const uint16_t port = ServeOnFreePort();
    ASSERT_NE(port, 0);
    auto phone = WatchingPhone(port, 0);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(WaitFor([] { return Watching(0) == 1; }));
    holdSubStream = true;
    ASSERT_TRUE(phone->SendCommand(kSetRateCode, 0, 30));
    ASSERT_TRUE(WaitFor([] { return subStreamHeld.load(); }));
    SetThreadDrainBoundForTests(200);
    EXPECT_EQ(DestroyMobileDll(), 0);
    const uint64_t returned = platform::MonotonicMs();
    holdSubStream = false;
    EXPECT_TRUE(WaitFor([] { return platform::ActiveThreads() == 0; }));
    platform::SleepMs(200);
    {
        std::lock_guard<std::mutex> hold(callTimesLock);
        ASSERT_FALSE(callTimes.empty());
        for (uint64_t at : callTimes) EXPECT_LT(at, returned) << "a host call after Destroy";
        callTimes.clear();
    }
    SetThreadDrainBoundForTests(0);
    Mobile_SetIBPSubStreamEx(nullptr);
    Mobile_SetMakeIFrameEx(nullptr);
    // The state the last call left is freed by the next.
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    EXPECT_EQ(DestroyMobileDll(), 0);
}

// A sender that cannot start fails the start: a named result, and nothing
// left behind; the next start works.
TEST_F(LibraryLifecycleTest, InitWhoseSendersCannotStartLeavesNothing) {
    platform::RefuseThreadStarts(1, 2);
    EXPECT_EQ(InitMobileDll(), MOBILE_INIT_NO_THREAD);
    platform::RefuseThreadStarts(0);
    EXPECT_EQ(platform::ActiveThreads(), 0);
    EXPECT_EQ(channelTable.ringPool.load(), nullptr);
    EXPECT_EQ(GetServerState(), 0);
    ASSERT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    EXPECT_EQ(DestroyMobileDll(), 0);
}

// While no thread can be had for a channel's lane, a SetRate ends its
// viewer instead of running on the sender; the end waits for a thread, and
// the phone's connection closes once there is one.
TEST_F(LibraryLifecycleTest, HostWorkWithNoLaneThreadEndsItsViewer) {
    SetChannelCount(4);
    const uint16_t port = ServeOnFreePort();
    ASSERT_NE(port, 0);
    auto phone = WatchingPhone(port, 1);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(WaitFor([] { return Watching(1) == 1; }));
    platform::RefuseThreadStarts(-1);
    ASSERT_TRUE(phone->SendCommand(kSetRateCode, 1, 30));
    platform::SleepMs(300);
    EXPECT_EQ(Watching(1), 1u) << "detached with no lane";
    platform::RefuseThreadStarts(0);
    EXPECT_TRUE(phone->WaitClosed());
    EXPECT_TRUE(WaitFor([] { return Watching(1) == 0; }));
    EXPECT_EQ(DestroyMobileDll(), 0);
}
