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
#include "engine/link_watch.h"
#include "loopback.h"
#include "mobilestream.h"
#include "platform/platform.h"
#include "test_support.h"
#include "wire/byte_order.h"
#include "wire/frame_packet_layout.h"
#include "wire/frame_types.h"

namespace {

using loopback::Encoder;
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
    uint64_t sent = 0;
    for (int32_t type : types) {
        ASSERT_GE(MobilePutSubFrame(1, data, sizeof(data), type), 0);
        // Each frame is read on its own, with a search between the side
        // frames: the next is stored once this one went out.
        ++sent;
        ASSERT_TRUE(WaitFor([sent] { return Stats(1).framesSent == sent; })) << type;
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

// A phone that takes bytes off its socket at a set pace, on a thread of
// its own, until it is told to stop reading; it counts what it took.
class PacedReader {
public:
    PacedReader(Phone* phone, uint32_t bytes, uint32_t periodMs) : phone_(phone) {
        thread_ = std::thread([=, this] {
            std::vector<uint8_t> chunk(bytes);
            while (reading_.load()) {
                if (platform::SocketWaitReadable(phone_->socket(), 0) ==
                    platform::WaitResult::kReadable) {
                    const int32_t got = platform::SocketReceive(
                        phone_->socket(), chunk.data(), static_cast<int32_t>(chunk.size()));
                    if (got <= 0) break;
                    taken_ += static_cast<uint64_t>(got);
                    lastAtMs_ = platform::MonotonicMs();
                }
                platform::SleepMs(periodMs);
            }
        });
    }
    ~PacedReader() { StopReading(); }
    void StopReading() {
        reading_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t taken() const { return taken_.load(); }
    uint64_t lastAtMs() const { return lastAtMs_.load(); }

private:
    Phone* phone_;
    std::atomic<bool> reading_{true};
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> lastAtMs_{0};
    std::thread thread_;
};

// The host stores 2 KB frames at 25 a second; the phone takes 8 KB a
// second, so it is held back. Then the host pauses for 8 s: the phone takes
// what its socket holds and then waits for a frame, as any viewer does,
// which only the idle limit (about 10 s) ends. It is served again once the
// frames come back.
TEST_F(ViewerStepTest, AHeldBackPhoneSurvivesAPauseOfTheHostsFrames) {
    auto phone = Open(0, 0, 4096);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(WaitFor([] { return Stats(0).viewersRemote == 1; }));
    Encoder host(0, 2000, 2000, 10, 40);
    PacedReader reader(phone.get(), 400, 50);
    ASSERT_TRUE(WaitFor([] { return Stats(0).framesLost > 0; }, 10000)) << "never held back";
    platform::SleepMs(2000);
    host.Pause(true);
    const uint64_t pausedAt = platform::MonotonicMs();
    platform::SleepMs(8000);
    const uint64_t takenBefore = reader.taken();
    const uint64_t sentBefore = Stats(0).framesSent;
    host.Pause(false);
    EXPECT_TRUE(WaitFor([&] { return Stats(0).framesSent > sentBefore + 5; }));
    EXPECT_TRUE(WaitFor([&] { return reader.taken() > takenBefore; }));
    const MobileChannelStats stats = Stats(0);
    EXPECT_EQ(stats.viewersRemote, 1u) << "the phone was ended in the pause";
    EXPECT_EQ(stats.viewersDetached, 0u);
    std::printf("held-back phone: %llu bytes, the last before the pause's end %llu ms into it\n",
                static_cast<unsigned long long>(reader.taken()),
                static_cast<unsigned long long>(reader.lastAtMs() > pausedAt
                                                    ? reader.lastAtMs() - pausedAt
                                                    : 0));
}

// Held-back phones (8 KB a second of a 50 KB stream) that end their part
// in two ways: one stops reading, with its connection open, and is cut off
// for no progress once its link has moved neither way for 5 s; one resets
// its connection, and is found at once, as a phone that closed.
TEST_F(ViewerStepTest, AHeldBackPhoneThatStopsReadingIsCutOffAndOneThatResetsIsFound) {
    struct Case {
        const char* name;
        int32_t channel;
        bool resets;
    };
    const Case cases[] = {{"stops reading", 1, false}, {"resets", 2, true}};
    std::vector<std::unique_ptr<Phone>> phones;
    std::vector<std::unique_ptr<Encoder>> hosts;
    std::vector<std::unique_ptr<PacedReader>> readers;
    for (const Case& c : cases) {
        phones.push_back(Open(c.channel, 0, 4096));
        ASSERT_TRUE(phones.back());
        const int32_t channel = c.channel;
        ASSERT_TRUE(WaitFor([channel] { return Stats(channel).viewersRemote == 1; }));
        hosts.push_back(std::make_unique<Encoder>(c.channel, 2000, 2000, 10, 40));
        readers.push_back(std::make_unique<PacedReader>(phones.back().get(), 400, 50));
    }
    for (const Case& c : cases) {
        const int32_t channel = c.channel;
        ASSERT_TRUE(WaitFor([channel] { return Stats(channel).framesLost > 0; }, 10000))
            << c.name << ": never held back";
    }
    platform::SleepMs(1000);
    uint64_t stoppedAt[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        readers[i]->StopReading();
        stoppedAt[i] = platform::MonotonicMs();
        if (cases[i].resets) phones[i]->Reset();
    }
    uint64_t endedAfter[std::size(cases)] = {};
    WaitFor(
        [&] {
            bool all = true;
            for (size_t i = 0; i < std::size(cases); ++i) {
                if (endedAfter[i] == 0 && Stats(cases[i].channel).viewersRemote == 0) {
                    endedAfter[i] = platform::MonotonicMs() - stoppedAt[i];
                }
                all = all && endedAfter[i] != 0;
            }
            return all;
        },
        15000);
    // The count of detached viewers follows the close, after the viewer
    // counts: by the time the phone that stopped is counted, the reset one
    // would have been too.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t channel = cases[i].channel;
        if (!cases[i].resets) {
            EXPECT_TRUE(WaitFor([channel] { return Stats(channel).viewersDetached == 1; }));
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int32_t channel = cases[i].channel;
        ASSERT_NE(endedAfter[i], 0u) << "never ended";
        if (cases[i].resets) {
            EXPECT_EQ(Stats(channel).viewersDetached, 0u) << "taken for a phone that stalled";
            EXPECT_LT(endedAfter[i], kStalledSendMs);
        } else {
            // A small receive buffer's acknowledgements come in steps (its
            // window opens by half at a time), the last of them up to half
            // a second before the phone stopped.
            EXPECT_GE(endedAfter[i], kStalledSendMs - 1000) << "cut off while its link moved";
        }
        std::printf("%s: ended %llu ms after\n", cases[i].name,
                    static_cast<unsigned long long>(endedAfter[i]));
    }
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

// The host's key-frame procedure, counted.
std::atomic<int32_t> keyFrameAsks{0};
int32_t MOBILE_CALL CountKeyFrameAsk(int32_t, int32_t) {
    keyFrameAsks.fetch_add(1);
    return 0;
}

// A remote phone joins a channel that a local phone watches, whose ring
// holds a key frame and the frames after it. A start that its link (at the
// rate its level asks for, 130 kbit/s) takes within about a second is sent
// at once, from the old key frame; a longer one is not: it goes on from
// live, and its first frame is the key frame its attach asked for.
TEST_F(ViewerStepTest, AJoinersStartFitsItsLink) {
    struct Case {
        const char* name;
        int32_t channel;
        uint32_t keyBytes;
        uint32_t deltaBytes;
        uint32_t deltas;
        bool fromLive;
    };
    const Case cases[] = {
        {"a start of 6 KB", 0, 2000, 400, 10, false},
        {"a start of 70 KB", 1, 10000, 2000, 30, true},
    };
    Mobile_SetMakeIFrameEx(CountKeyFrameAsk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto local = loopback::OpenedPhone(port_, c.channel, {.from = "127.0.0.1"});
        ASSERT_TRUE(local);
        const int32_t channel = c.channel;
        ASSERT_TRUE(WaitFor([channel] { return Stats(channel).viewersLocal == 1; }));
        std::atomic<bool> stop{false};
        std::thread reads([&] {
            while (!stop.load() && local->ReceiveFrame() == Received::kFrame) {
            }
        });
        std::vector<uint8_t> key(c.keyBytes, 0x11);
        std::vector<uint8_t> delta(c.deltaBytes, 0x22);
        // The channel's ring is new: its frames count from 1.
        const uint32_t oldKey = 1;
        const uint32_t newKey = c.deltas + 2;
        ASSERT_GE(MobilePutSubFrame(c.channel, key.data(), c.keyBytes, MOBILE_FRAME_KEY), 0);
        for (uint32_t n = 0; n < c.deltas; ++n) {
            ASSERT_GE(MobilePutSubFrame(c.channel, delta.data(), c.deltaBytes, MOBILE_FRAME_DELTA), 0);
        }
        const int32_t asked = keyFrameAsks.load();
        auto joiner = Open(c.channel, 0, 0);
        ASSERT_TRUE(joiner);
        ASSERT_TRUE(WaitFor([&] { return keyFrameAsks.load() > asked; }));
        // The attach is through once the phone counts; then the host answers.
        ASSERT_TRUE(WaitFor([channel] { return Stats(channel).viewersRemote == 1; }));
        platform::SleepMs(100);
        ASSERT_GE(MobilePutSubFrame(c.channel, key.data(), c.keyBytes, MOBILE_FRAME_KEY), 0);
        ASSERT_EQ(joiner->ReceiveFrame(), Received::kFrame);
        EXPECT_EQ(GetU32(joiner->frame().image, 0), c.fromLive ? newKey : oldKey);
        stop = true;
        platform::SocketShutdown(local->socket());
        reads.join();
    }
    Mobile_SetMakeIFrameEx(nullptr);
}

}  // namespace
