// A viewer's steps through the exports, with phones on loopback: its pass
// measures how far behind it is whatever it is sending, so a phone on a
// link too narrow for the stream moves the level before it loses a ring's
// worth of frames; and a searching viewer takes each side frame once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "buffering/frame_intake.h"
#include "buffering/frame_types.h"
#include "loopback.h"
#include "mobilestream.h"
#include "platform/platform.h"
#include "test_support.h"
#include "wire/byte_order.h"
#include "wire/frame_packet_layout.h"

namespace {

using loopback::Phone;
using loopback::Received;

constexpr int32_t kChannels = 4;

MobileChannelStats Stats(int32_t channel) {
    MobileChannelStats stats{};
    EXPECT_EQ(Mobile_GetChannelStats(channel, &stats, sizeof(stats)), 0);
    return stats;
}

class ViewerStepTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SetChannelCount(kChannels);
        port_ = ServeOnFreePort();
        ASSERT_NE(port_, 0) << "not serving";
    }
    void TearDown() override {
        if (port_ != 0) {
            EXPECT_EQ(DestroyMobileDll(), 0);
        }
        TempDirTest::TearDown();
    }

    // A remote phone (from 127.1.0.1) that opened and started channel.
    std::unique_ptr<Phone> Open(int32_t channel, uint32_t sideFrames, int32_t receiveBuffer) {
        return loopback::OpenedPhone(port_, channel,
                                     {.receiveBuffer = receiveBuffer, .sideFrames = sideFrames});
    }

    uint16_t port_ = 0;
};

// The host stores 16 KB frames at 25 a second; the phone takes half of that.
// The frames it cannot take pile up in the socket's buffers first, then in
// the ring: the level rises from the backlog, well before the phone is a
// whole ring behind and loses 36 frames.
TEST_F(ViewerStepTest, APhoneReadingHalfTheStreamRaisesTheLevelBeforeItLosesARing) {
    auto phone = Open(0, 0, 4096);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(WaitFor([] { return Stats(0).viewersRemote == 1; }));
    ASSERT_EQ(Stats(0).level, 1) << "a remote viewer starts at level 1";
    std::atomic<bool> stop{false};
    std::thread host([&stop] {
        std::vector<uint8_t> frame(16000, 0x5A);
        for (uint32_t n = 0; !stop.load(); ++n) {
            const int32_t type = n % 50 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            MobilePutSubFrame(0, frame.data(), static_cast<uint32_t>(frame.size()), type);
            platform::SleepMs(40);
        }
    });
    uint8_t chunk[8000];
    const uint64_t begun = platform::MonotonicMs();
    MobileChannelStats stats = Stats(0);
    uint64_t lostAtRise = 0;
    bool risen = false;
    while (platform::MonotonicMs() - begun < 20000) {
        if (phone->ReceiveExactly(chunk, sizeof(chunk)) != sizeof(chunk)) break;
        stats = Stats(0);
        if (stats.level > 1) {
            lostAtRise = stats.framesLost;
            risen = true;
            break;
        }
        platform::SleepMs(40);
    }
    stop = true;
    host.join();
    ASSERT_TRUE(risen) << "the level never rose; " << stats.framesLost << " frames lost";
    EXPECT_LT(lostAtRise, kRingSlots) << "the level rose only once a ring was lost";
    std::printf("level %d after %llu ms, %llu frames lost by then\n", stats.level,
                static_cast<unsigned long long>(platform::MonotonicMs() - begun),
                static_cast<unsigned long long>(lostAtRise));
}

// Side frames stored while the phone searches for a frame to start from:
// each reaches it once, in order, and the key frame after them starts its
// sequence.
TEST_F(ViewerStepTest, SideFramesReachASearchingViewerOnceEach) {
    auto phone = Open(1, 1, 0);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(WaitFor([] { return Stats(1).viewersRemote == 1; }));
    const int32_t types[] = {MOBILE_FRAME_SIDE21, MOBILE_FRAME_SIDE22, MOBILE_FRAME_KEY,
                             MOBILE_FRAME_DELTA};
    const uint8_t data[100] = {};
    for (int32_t type : types) {
        ASSERT_GE(MobilePutSubFrame(1, data, sizeof(data), type), 0);
        // Each frame is read on its own, with a search between the side frames.
        platform::SleepMs(100);
    }
    for (int32_t type : types) {
        ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
        EXPECT_EQ(GetU32(phone->frame().image, kHeaderTypeCodeOffset),
                  HeaderTypeCode(static_cast<uint32_t>(type)));
    }
    EXPECT_EQ(Stats(1).framesSent, std::size(types));
}

// The host stores 2 KB frames at 25 a second, a key frame every tenth; the
// phone takes 8 KB a second, a sixth of that. Its socket would hold many
// seconds of stale frames: instead it takes no new frame while its oldest
// unacknowledged one is a second old, then goes on from the newest key
// frame. So the newest frame it has stays close to the host's newest.
TEST_F(ViewerStepTest, APhoneOnASlowLinkStaysNearLive) {
    auto phone = Open(2, 0, 4096);
    ASSERT_TRUE(phone);
    if (platform::SocketBytesAcked(phone->socket()) < 0) {
        GTEST_SKIP() << "this system does not tell a socket's unacknowledged bytes";
    }
    ASSERT_TRUE(WaitFor([] { return Stats(2).viewersRemote == 1; }));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> stored{0};
    std::thread host([&] {
        std::vector<uint8_t> frame(2000, 0x3C);
        for (uint32_t n = 0; !stop.load(); ++n) {
            const int32_t type = n % 10 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            if (MobilePutSubFrame(2, frame.data(), static_cast<uint32_t>(frame.size()), type) > 0) {
                ++stored;
            }
            platform::SleepMs(40);
        }
    });
    const uint64_t begun = platform::MonotonicMs();
    uint32_t worstLate = 0;
    uint32_t frames = 0;
    uint8_t chunk[400];
    std::vector<uint8_t> pending;
    while (platform::MonotonicMs() - begun < 12000) {
        const uint32_t got = phone->ReceiveExactly(chunk, sizeof(chunk));
        ASSERT_EQ(got, sizeof(chunk)) << "the phone was cut off";
        pending.insert(pending.end(), chunk, chunk + got);
        // Compact packets: the first packet of a frame carries its header.
        size_t at = 0;
        while (pending.size() - at >= kPacketHeaderSize) {
            const uint32_t length = GetU16(pending.data() + at, kChunkLengthOffset);
            if (pending.size() - at < kPacketHeaderSize + length) break;
            if (pending[at + kIndexOffset] == 0 && length >= kFrameHeaderSize) {
                const uint32_t sequence = GetU32(pending.data() + at + kPacketHeaderSize, 0);
                ++frames;
                // Past the first seconds, while the socket's buffer fills.
                if (platform::MonotonicMs() - begun > 6000 && stored.load() > sequence) {
                    worstLate = std::max(worstLate, stored.load() - sequence);
                }
            }
            at += kPacketHeaderSize + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        platform::SleepMs(50);
    }
    stop = true;
    host.join();
    EXPECT_GT(frames, 20u);
    // 4 s of frames at 25 a second: its socket's second, what its own
    // system holds unread (acknowledged, so the server cannot see it: a
    // second of this phone's 8 KB), a key frame's interval, and room. With
    // its socket's buffer full of stale frames it would be 6 s and more.
    EXPECT_LT(worstLate, 100u) << "the phone fell " << worstLate << " frames behind live";
    EXPECT_GT(Stats(2).framesLost, 0u) << "a phone this slow cannot have every frame";
    std::printf("slow link: %u frames, at most %u frames (%u ms) behind live\n", frames, worstLate,
                worstLate * 40);
}

// A second phone joins a channel whose ring holds a key frame and the 30
// frames after it: it is sent them all at once, as its start, and that
// burst is no backlog that would lower the channel's rate for both.
TEST_F(ViewerStepTest, AJoinersStartIsNoBacklog) {
    auto first = Open(3, 0, 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitFor([] { return Stats(3).viewersRemote == 1; }));
    std::atomic<bool> stop{false};
    auto read = [&stop](Phone* phone) {
        while (!stop.load() && phone->ReceiveFrame() == Received::kFrame) {
        }
    };
    std::thread firstReads(read, first.get());
    const uint8_t data[500] = {};
    auto store = [&](uint32_t frames, bool keyFirst) {
        for (uint32_t n = 0; n < frames; ++n) {
            const int32_t type = keyFirst && n == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            ASSERT_GE(MobilePutSubFrame(3, data, sizeof(data), type), 0);
            platform::SleepMs(40);
        }
    };
    store(31, true);
    ASSERT_EQ(Stats(3).level, 1);
    auto second = Open(3, 0, 0);
    ASSERT_TRUE(second);
    std::thread secondReads(read, second.get());
    store(40, false);
    EXPECT_EQ(Stats(3).viewersRemote, 2u);
    EXPECT_EQ(Stats(3).level, 1) << "the joiner's start raised the level";
    EXPECT_EQ(Stats(3).framesLost, 0u);
    stop = true;
    // Shut down under the readers, closed once they are gone.
    platform::SocketShutdown(first->socket());
    platform::SocketShutdown(second->socket());
    firstReads.join();
    secondReads.join();
}

}  // namespace
