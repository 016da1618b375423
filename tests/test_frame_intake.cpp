#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "buffering/channel_table.h"
#include "buffering/frame_intake.h"
#include "buffering/ring_pool.h"
#include "buffering/seams/frame_copies.h"
#include "buffering/seams/intake_hook.h"
#include "state/server_state.h"
#include "test_support.h"

namespace {

// A peek at a stored frame, from the thread that stored it.
const FrameSlot& SlotOf(const FrameRing* ring, uint32_t at) NO_THREAD_SAFETY_ANALYSIS {
    return ring->slots[at];
}

// Attaches a viewer the way a session does: under the channel's attachLock,
// taking a ring from the pool for the channel's first viewer.
bool AttachViewer(int32_t channel, uint32_t streamRate = 10) {
    Channel& c = ChannelAt(channel);
    platform::LockGuard hold(&c.attachLock);
    FrameRing* ring = AttachedRing(c);
    if (ring == nullptr) {
        ring = AttachRing(c);
        if (ring == nullptr) return false;
        c.streamRate = streamRate;
    }
    c.remoteViewers += 1;
    SetChannelViewers(c, ring, ring->viewerCount.load() + 1);
    return true;
}

// The session's detach: the last viewer gives the ring back.
void DetachViewer(int32_t channel) {
    Channel& c = ChannelAt(channel);
    platform::LockGuard hold(&c.attachLock);
    FrameRing* ring = AttachedRing(c);
    if (ring == nullptr) return;
    if (c.remoteViewers > 0) c.remoteViewers -= 1;
    if (ring->viewerCount.load() > 0) SetChannelViewers(c, ring, ring->viewerCount.load() - 1);
    if (ring->viewerCount.load() == 0) DetachRing(c);
}

// The channel's numbering and rate, read under its attachLock.
uint32_t SequenceOf(int32_t channel) {
    platform::LockGuard hold(&ChannelAt(channel).attachLock);
    return ChannelAt(channel).sequence;
}

// Whether the pool has the ring handed out.
bool HandedOut(const FrameRing* ring) {
    RingPool* pool = channelTable.ringPool.load();
    platform::LockGuard hold(&pool->lock);
    for (const PoolEntry& entry : pool->entries) {
        if (entry.ring == ring) return entry.inUse;
    }
    return false;
}

// Reads four bytes, lowest first: 2C 01 00 00 gives 0x012C, which is 300. Each byte is widened
// before its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t GetU32(const uint8_t* buffer, uint32_t offset) {
    return static_cast<uint32_t>(buffer[offset]) |
           static_cast<uint32_t>(buffer[offset + 1]) << 8 |
           static_cast<uint32_t>(buffer[offset + 2]) << 16 |
           static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

// Starts the library with eight channels in the serving state and an empty log of key frame calls.
// Tests that change the channel count or the serving flag do so on top of this.
class FrameIntakeTest : public StartedLibraryTest {
protected:
    void SetUp() override {
        StartedLibraryTest::SetUp();
        SetChannelCount(8);
        serverState.serverRunning = 1;
        ForgetHostCalls();
        // One byte longer than the largest accepted frame, so the oversized puts still point at
        // memory that really holds the length they claim.
        data_.assign(kMaxFrameData + 1, 0);
        // Seven is odd, so the pattern runs through all 256 byte values before it repeats, and
        // data copied from a shifted offset would not compare equal.
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override {
        // The procedure is process-wide and would otherwise still be called in the next test.
        Mobile_SetMakeIFrameEx(nullptr);
        serverState.serverRunning = 0;
        StartedLibraryTest::TearDown();
    }
    FrameRing* Ring(int32_t channel) { return ChannelAt(channel).ring.load(); }
    // The slot of the frame stored last.
    const FrameSlot& Newest(int32_t channel) {
        FrameRing* ring = Ring(channel);
        // writeIndex is the slot to be filled next, so the newest frame lies one before it. Adding
        // kRingSlots first keeps the subtraction from going below zero: at writeIndex 0 the result
        // is the last slot.
        return SlotOf(ring, (ring->writeIndex + kRingSlots - 1) % kRingSlots);
    }
    std::vector<uint8_t> data_;
};

TEST_F(FrameIntakeTest, ResultCodes) {
    ASSERT_TRUE(AttachViewer(3));
    const uint8_t* data = data_.data();
    const uint8_t size[4] = {0xC0, 0x02, 0x40, 0x02};
    struct Case {
        const char* what;
        int32_t channelCount;
        int32_t serving;
        int32_t channel;
        const uint8_t* data;
        uint32_t length;
        int32_t type;
        int32_t expected;
    };
    const Case cases[] = {
        {"no channels, frame", 0, 1, 3, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_REFUSED},
        {"no channels, size report", 0, 1, 0, size, 4, MOBILE_FRAME_SIZE_REPORT,
         MOBILE_PUT_REFUSED},
        {"channel not below the count", 3, 1, 3, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_REFUSED},
        {"size report for a negative channel", 8, 1, -1, size, 4, MOBILE_FRAME_SIZE_REPORT,
         MOBILE_PUT_REFUSED},
        {"size report without data", 8, 1, 2, nullptr, 4, MOBILE_FRAME_SIZE_REPORT,
         MOBILE_PUT_REFUSED},
        {"size report for channel 36", 40, 1, 36, size, 4, MOBILE_FRAME_SIZE_REPORT,
         MOBILE_PUT_REFUSED},
        {"size report while not serving", 8, 0, 2, size, 4, MOBILE_FRAME_SIZE_REPORT,
         MOBILE_PUT_DROPPED},
        {"frame while not serving", 8, 0, 3, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_NOT_SERVING},
        {"negative channel", 8, 1, -1, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_NOT_SERVING},
        {"channel 64, count 64", 64, 1, 64, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_REFUSED},
        {"channel 64, count 65", 65, 1, 64, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_NOT_SERVING},
        {"channel 40, never watched", 64, 1, 40, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_DROPPED},
        {"unwatched channel", 8, 1, 1, data, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_DROPPED},
        {"unwatched channel, no data", 8, 1, 1, nullptr, 100, MOBILE_FRAME_KEY, MOBILE_PUT_DROPPED},
        {"watched, no data", 8, 1, 3, nullptr, 100, MOBILE_FRAME_DELTA, MOBILE_PUT_REFUSED},
        {"watched, 49141 bytes", 8, 1, 3, data, kMaxFrameData + 1, MOBILE_FRAME_DELTA,
         MOBILE_PUT_REFUSED},
    };
    for (const Case& c : cases) {
        SetChannelCount(c.channelCount);
        serverState.serverRunning = c.serving;
        EXPECT_EQ(MobilePutSubFrame(c.channel, c.data, c.length, c.type), c.expected) << c.what;
    }
    // None of them stored a frame, asked for a key frame or began a wait.
    EXPECT_EQ(SequenceOf(3), 0u);
    EXPECT_EQ(Ring(3)->keyFrameWait, 0u);
    EXPECT_TRUE(KeyFrameCalls().empty());

    SetChannelCount(8);
    serverState.serverRunning = 1;
    RingPool* pool = channelTable.ringPool.exchange(nullptr);
    EXPECT_EQ(MobilePutSubFrame(3, data, 100, MOBILE_FRAME_DELTA), MOBILE_PUT_NOT_SERVING)
        << "no pool";
    channelTable.ringPool = pool;

    EXPECT_EQ(MobilePutSubFrame(3, data, kMaxFrameData, 1), 1);
    EXPECT_EQ(Newest(3).length, kFramePayloadSize);
    EXPECT_EQ(std::memcmp(Newest(3).payload + kFrameHeaderSize, data, kMaxFrameData), 0);
    EXPECT_EQ(MobilePutSubFrame(3, data, 0, 1), 2);
    EXPECT_EQ(Newest(3).length, kFrameHeaderSize);
}

TEST_F(FrameIntakeTest, SizeReportsAreHalvedAboveTheLimits) {
    const uint32_t sizes[][4] = {
        {704, 576, 352, 288}, {1280, 720, 640, 360}, {600, 400, 600, 400},
        {640, 480, 320, 240}, {601, 401, 300, 200}, {0xFFFF, 10, 0x7FFF, 10},
    };
    for (const auto& s : sizes) {
        const uint8_t report[4] = {static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[0] >> 8),
                                   static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[1] >> 8)};
        EXPECT_EQ(MobilePutSubFrame(2, report, 0, MOBILE_FRAME_SIZE_REPORT), 0);
        EXPECT_EQ(serverState.pictureWidth[2].load(), s[2]) << s[0];
        EXPECT_EQ(serverState.pictureHeight[2].load(), s[3]) << s[1];
    }
    EXPECT_EQ(serverState.pictureWidth[1].load(), kDefaultPictureWidth);
    // A report is never stored, even on a watched channel.
    ASSERT_TRUE(AttachViewer(2));
    const uint8_t report[4] = {0x80, 0x02, 0xE0, 0x01};
    EXPECT_EQ(MobilePutSubFrame(2, report, 4, MOBILE_FRAME_SIZE_REPORT), 0);
    EXPECT_EQ(SequenceOf(2), 0u);
}

TEST_F(FrameIntakeTest, LostKeyFrameStartsAWaitThatTheNextKeyFrameEnds) {
    Mobile_SetMakeIFrameEx(RecordKeyFrameCall);
    ASSERT_TRUE(AttachViewer(2));
    const uint8_t* data = data_.data();

    // An oversized or missing delta frame is refused without consequences.
    EXPECT_EQ(MobilePutSubFrame(2, data, kMaxFrameData + 1, 1), -1);
    EXPECT_EQ(MobilePutSubFrame(2, nullptr, 10, 1), -1);
    EXPECT_TRUE(KeyFrameCalls().empty());
    EXPECT_EQ(Ring(2)->keyFrameWait, 0u);

    // The same oversized put as before, but as type 0, a key frame. The result is still -1; what
    // differs is the request to the host and the start of the wait.
    EXPECT_EQ(MobilePutSubFrame(2, data, kMaxFrameData + 1, 0), -1);
    ASSERT_EQ(KeyFrameCalls().size(), 1u);
    EXPECT_EQ(KeyFrameCalls()[0], (KeyFrameCall{2, 1}));
    EXPECT_EQ(Ring(2)->keyFrameWait, 1u);

    // During the wait types 1, 9 and 5 are refused, while 21 and 22 are stored without ending it.
    // The results 1, 2 and 3 that follow show that refused frames use up no place in the ring.
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 1), -1);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 9), -1);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 5), -1);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 21), 1);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 22), 2);
    EXPECT_EQ(Ring(2)->keyFrameWait, 1u);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 0), 3);
    EXPECT_EQ(Ring(2)->keyFrameWait, 0u);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 1), 4);

    // A missing key frame counts as lost too; without a procedure there is
    // no call, but the wait begins all the same.
    EXPECT_EQ(MobilePutSubFrame(2, nullptr, 0, 0), -1);
    EXPECT_EQ(KeyFrameCalls().size(), 2u);
    Mobile_SetMakeIFrameEx(nullptr);
    EXPECT_EQ(MobilePutSubFrame(2, data, 500, 0), 5);
    EXPECT_EQ(MobilePutSubFrame(2, data, kMaxFrameData + 1, 0), -1);
    EXPECT_EQ(KeyFrameCalls().size(), 2u);
    EXPECT_EQ(Ring(2)->keyFrameWait, 1u);
}

// The last viewer leaves while the host is being asked for a key frame: the
// call runs with no lock held, and the wait is not put on the ring that went
// back to the pool.
std::thread leaver;
// Set by the leaver thread once its detach is through; leftDuringCall keeps what the host
// procedure saw of it before returning to the intake.
std::atomic<bool> leaverDone{false};
std::atomic<bool> leftDuringCall{false};

int32_t MOBILE_CALL LeaveDuringRequest(int32_t channel, int32_t) {
    // The detach needs a thread of its own to show whether another thread can get the attachLock
    // during the call. The join is left to the test, since joining here would hang for good if the
    // intake did hold the lock.
    leaver = std::thread([channel] {
        DetachViewer(channel);
        leaverDone = true;
    });
    // The limit of two seconds turns a held lock into a failed check instead of a test that never
    // ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!leaverDone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    leftDuringCall = leaverDone.load();
    return 0;
}

TEST_F(FrameIntakeTest, KeyFrameRequestHoldsNoLock) {
    Mobile_SetMakeIFrameEx(LeaveDuringRequest);
    ASSERT_TRUE(AttachViewer(4));
    FrameRing* ring = Ring(4);
    EXPECT_EQ(MobilePutSubFrame(4, nullptr, 0, 0), -1);
    leaver.join();
    EXPECT_TRUE(leftDuringCall) << "the detach waited for the intake's lock";
    EXPECT_EQ(Ring(4), nullptr);
    EXPECT_FALSE(HandedOut(ring));
    EXPECT_EQ(ring->keyFrameWait, 0u);
}

// The last viewer leaves between the intake's look at the ring and the hold
// that would store the frame: the frame is dropped, not written into the
// ring that went back to the pool.
void LeaveBetweenLooks(int32_t channel) { DetachViewer(channel); }

TEST_F(FrameIntakeTest, RingDetachedBetweenTheTwoLooksDropsTheFrame) {
    ASSERT_TRUE(AttachViewer(6));
    FrameRing* ring = Ring(6);
    ASSERT_EQ(MobilePutSubFrame(6, data_.data(), 100, MOBILE_FRAME_KEY), 1);
    SetIntakeHookForTests(LeaveBetweenLooks);
    const int32_t result = MobilePutSubFrame(6, data_.data(), 100, MOBILE_FRAME_DELTA);
    SetIntakeHookForTests(nullptr);
    EXPECT_EQ(result, MOBILE_PUT_DROPPED);
    EXPECT_EQ(Ring(6), nullptr);
    EXPECT_EQ(SequenceOf(6), 1u) << "the dropped frame took no number";
    EXPECT_EQ(ring->writeIndex.load(), 0u);
    EXPECT_EQ(SlotOf(ring, 0).length, 0u);
}

// Meanwhile channel 7 takes the ring that channel 6 gave back, and channel 6
// gets another one: the frame goes into channel 6's new ring, stamped from it.
void ExchangeBetweenLooks(int32_t channel) {
    // The order matters: channel 7 must attach before channel 6 does, or channel 6 would get its
    // old ring back and nothing would be exchanged.
    DetachViewer(channel);
    AttachViewer(7);
    AttachViewer(channel, 13);
}

TEST_F(FrameIntakeTest, RingExchangedBetweenTheTwoLooksTakesTheFrame) {
    ASSERT_TRUE(AttachViewer(6));
    FrameRing* first = Ring(6);
    ASSERT_EQ(MobilePutSubFrame(6, data_.data(), 100, MOBILE_FRAME_KEY), 1);
    SetIntakeHookForTests(ExchangeBetweenLooks);
    const int32_t result = MobilePutSubFrame(6, data_.data(), 100, MOBILE_FRAME_KEY);
    SetIntakeHookForTests(nullptr);
    ASSERT_EQ(Ring(7), first);
    FrameRing* second = Ring(6);
    ASSERT_NE(second, first);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(SequenceOf(7), 0u);
    EXPECT_EQ(first->writeIndex.load(), 0u);
    EXPECT_EQ(SequenceOf(6), 2u);
    EXPECT_EQ(SlotOf(second, 0).sequence, 2u);
    EXPECT_EQ(GetU32(SlotOf(second, 0).payload, 0), 2u);
    EXPECT_EQ(GetU32(SlotOf(second, 0).payload, 4), 13u);
}

// A host call that stalls inside MobilePutSubFrame past DestroyMobileDll's
// pause: the ring it is about to write must not be freed under it.
std::atomic<bool> stalledInside{false};
void StallBetweenLooks(int32_t) {
    // Tells the test that the host call is now inside the intake; destroying the library any
    // earlier would not put the two in conflict.
    stalledInside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

TEST_F(FrameIntakeTest, DestroyWaitsForAHostCallInsideTheIntake) {
    ASSERT_TRUE(AttachViewer(4));
    ASSERT_EQ(MobilePutSubFrame(4, data_.data(), 100, MOBILE_FRAME_KEY), 1);
    SetIntakeHookForTests(StallBetweenLooks);
    std::atomic<bool> returned{false};
    std::thread host([&] {
        MobilePutSubFrame(4, data_.data(), 100, MOBILE_FRAME_DELTA);
        returned = true;
    });
    while (!stalledInside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_TRUE(returned) << "the state was freed while a host call was inside";
    host.join();
    SetIntakeHookForTests(nullptr);
    // The fixture's teardown expects a started library, and this test has already destroyed the
    // one that SetUp started.
    ASSERT_EQ(InitMobileDll(), 0);  // the fixture destroys it again
}

TEST_F(FrameIntakeTest, HeaderOfStoredFrames) {
    ASSERT_TRUE(AttachViewer(5, 12));
    const uint8_t* data = data_.data();
    const std::pair<int32_t, uint32_t> types[] = {{0, 36}, {1, 37}, {9, 9}, {21, 21}, {5, 5}};
    uint32_t sequence = 0;
    for (const auto& [type, code] : types) {
        const int32_t result = MobilePutSubFrame(5, data, 300, type);
        ASSERT_EQ(result, static_cast<int32_t>(++sequence)) << type;
        const FrameSlot& slot = Newest(5);
        EXPECT_EQ(slot.sequence, sequence);
        EXPECT_EQ(slot.type, static_cast<uint32_t>(type));
        EXPECT_EQ(slot.length, 312u);
        EXPECT_EQ(GetU32(slot.payload, 0), sequence);
        EXPECT_EQ(GetU32(slot.payload, 4), 12u);
        EXPECT_EQ(GetU32(slot.payload, 8), code);
        EXPECT_EQ(std::memcmp(slot.payload + 12, data, 300), 0);
    }
    {
        platform::LockGuard hold(&ChannelAt(5).attachLock);
        ChannelAt(5).streamRate = 3;
    }
    ASSERT_EQ(MobilePutSubFrame(5, data, 1, 1), 6);
    EXPECT_EQ(GetU32(Newest(5).payload, 4), 3u);
}

// Viewers come and go on more channels than there are start rings, so rings
// made on demand are freed under the feet of host threads that keep feeding
// every channel, some with lost key frames.
TEST_F(FrameIntakeTest, ViewersComeAndGoWhileHostsFeedFrames) {
    constexpr int32_t kChannels = 20;
    constexpr int kHosts = 3;
    constexpr int kViewers = 4;
    SetChannelCount(kChannels);
    Mobile_SetMakeIFrameEx(RecordKeyFrameCall);
    std::atomic<bool> stop{false};
    std::atomic<int> badFrames{0};
    std::atomic<int32_t> mostRings{0};

    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
        hosts.emplace_back([&, h] {
            const int32_t typesCycle[] = {0, 1, 1, 21, 1, 9, 1, 22};
            for (uint32_t n = 0; !stop; ++n) {
                const int32_t channel = static_cast<int32_t>((n + h * 7) % kChannels);
                const int32_t type = typesCycle[n % 8];
                const uint32_t length = n % 97 == 0 ? kMaxFrameData + 1 : 64 + n % 2000;
                const int32_t result = MobilePutSubFrame(channel, data_.data(), length, type);
                if (result < -1 || result >= static_cast<int32_t>(kRingSlots)) ++badFrames;
            }
        });
    }
    std::vector<std::thread> viewers;
    for (int v = 0; v < kViewers; ++v) {
        viewers.emplace_back([&, v] {
            auto record = std::make_unique<FrameSlot>();
            for (int round = 0; round < 30; ++round) {
                std::vector<int32_t> watched;
                for (int32_t k = 0; k < 12; ++k) {
                    const int32_t channel = (v * 5 + round + k) % kChannels;
                    if (AttachViewer(channel)) watched.push_back(channel);
                }
                {
                    RingPool* pool = channelTable.ringPool.load();
                    platform::LockGuard hold(&pool->lock);
                    if (pool->count > mostRings) mostRings = pool->count;
                }
                for (int32_t channel : watched) {
                    // Safe without the lock: this viewer's count keeps the ring.
                    FrameRing* ring = ChannelAt(channel).ring.load();
                    int32_t position = -1;
                    if (ReadFrame(ring, record.get(), 0, &position, ReadMode::kSearch) ==
                        ReadResult::kFrame) {
                        if (GetU32(record->payload, 0) != record->sequence ||
                            GetU32(record->payload, 8) !=
                                HeaderTypeCode(static_cast<int32_t>(record->type))) {
                            ++badFrames;
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int32_t channel : watched) DetachViewer(channel);
            }
        });
    }
    for (auto& t : viewers) t.join();
    stop = true;
    for (auto& t : hosts) t.join();

    EXPECT_EQ(badFrames, 0);
    EXPECT_GT(mostRings, kStartRings);
    for (int32_t ch = 0; ch < kMaxChannels; ++ch) EXPECT_EQ(Ring(ch), nullptr) << ch;
    EXPECT_EQ(PoolRingCount(), kStartRings);
    for (const KeyFrameCall& call : KeyFrameCalls()) EXPECT_EQ(call.request, 1);
}

}  // namespace
