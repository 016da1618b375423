// A viewer's steps through the exports, with phones on loopback: its pass
// measures how far behind it is whatever it is sending, so a phone on a
// link too narrow for the stream moves the level before it loses a ring's
// worth of frames; and a searching viewer takes each side frame once.
#include <gtest/gtest.h>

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
        const platform::Socket socket = platform::SocketOpenStream();
        if (socket == platform::kInvalidSocket) return nullptr;
        auto phone = std::make_unique<Phone>(socket, true);
        uint8_t raw[kOpenReplySize];
        if ((receiveBuffer > 0 && !platform::SocketSetReceiveBuffer(socket, receiveBuffer)) ||
            !platform::SocketBind(socket, loopback::Address("127.1.0.1"), 0) ||
            !platform::SocketConnect(socket, loopback::Address("127.0.0.1"), port_) ||
            !phone->SendOpen(channel, sideFrames) || !phone->ReceiveOpenReply(raw) ||
            !phone->SendStart()) {
            return nullptr;
        }
        return phone;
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
        EXPECT_EQ(GetU32(phone->frame().image, kHeaderTypeCodeOffset), HeaderTypeCode(static_cast<uint32_t>(type)));
    }
    EXPECT_EQ(Stats(1).framesSent, std::size(types));
}

}  // namespace
