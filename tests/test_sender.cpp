// The streaming engine through the exports, with phones on loopback: a slow
// but live phone keeps its place and loses frames, a phone that stops
// reading leaves after the send time-out while the other viewers of its
// sender stream on, commands in the middle of a stream on a shared sender,
// and a host procedure that takes its time holds up no other channel; a
// phone that fell behind takes what it missed in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "buffering/channel_table.h"
#include "buffering/frame_intake.h"
#include "engine/sender.h"
#include "loopback.h"
#include "mobilestream.h"
#include "opening/phone_protocol.h"
#include "phone/frame_packer.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"
#include "wire/byte_order.h"
#include "wire/frame_types.h"

namespace {

using loopback::Encoder;
using loopback::Phone;
using loopback::Received;

constexpr int32_t kChannels = 8;
// Channels 0 and kSenders share a sender.
constexpr int32_t kNeighbour = kSenders;
static_assert(kNeighbour < kChannels, "a second channel of sender 0");
// Beyond the 5 s send time-out, with room for a loaded machine: a hang
// guard, not a speed target.
constexpr uint32_t kGuardMs = 15000;

uint32_t Viewers(int32_t channel) {
    uint32_t viewers = 0;
    return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 ? viewers : ~0u;
}

// The host's sub-stream procedure: calls for channel 0 wait at the gate,
// for at most a few seconds, as a slow host would.
std::atomic<bool> gateOpen{true};
std::atomic<int32_t> waitingAtGate{0};
int32_t MOBILE_CALL SlowSubStream(int32_t channel, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t) {
    if (channel != 0) return 0;
    waitingAtGate.fetch_add(1);
    for (int i = 0; i < 300 && !gateOpen.load(); ++i) platform::SleepMs(10);
    waitingAtGate.fetch_sub(1);
    return 0;
}

class StreamSenderTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SetChannelCount(kChannels);
        gateOpen = true;
        Mobile_SetIBPSubStreamEx(SlowSubStream);
        port_ = ServeOnFreePort();
        started_ = port_ != 0;
        ASSERT_TRUE(started_) << "not serving";
    }

    void TearDown() override {
        platform::SocketSendLimit(0);
        gateOpen = true;
        if (started_) {
            EXPECT_EQ(DestroyMobileDll(), 0);
            EXPECT_EQ(ThreadsBesideSenders(), 0);
        }
        Mobile_SetIBPSubStreamEx(nullptr);
        TempDirTest::TearDown();
    }

    // A phone from 127.1.0.1 (remote) that opened channel; its first frame
    // is not read yet.
    std::unique_ptr<Phone> Open(int32_t channel, int32_t receiveBuffer = 0, bool compact = true) {
        return loopback::OpenedPhone(port_, channel, {.receiveBuffer = receiveBuffer, .compact = compact});
    }

    // A phone that has its first frame.
    std::unique_ptr<Phone> Watch(int32_t channel) {
        auto phone = Open(channel);
        if (!phone || phone->ReceiveFrame() != Received::kFrame) return nullptr;
        return phone;
    }

    uint16_t port_ = 0;
    bool started_ = false;
};

// The frames of a compact stream read a few bytes at a time: how many came
// whole, and how many sequence numbers were skipped between them.
struct SlowReader {
    std::vector<uint8_t> pending;
    uint32_t frames = 0;
    uint32_t skipped = 0;
    bool wellFormed = true;
    int32_t lastSeq8 = -1;

    void Take(const uint8_t* bytes, uint32_t size) {
        pending.insert(pending.end(), bytes, bytes + size);
        size_t at = 0;
        PacketHeader header;
        while (pending.size() - at >= kPacketHeaderSize) {
            if (!ParsePacketHeader(pending.data() + at, kPacketHeaderSize, &header)) {
                wellFormed = false;
                return;
            }
            const size_t packet = kPacketHeaderSize + header.chunkLength;
            if (pending.size() - at < packet) break;
            if (header.packetIndex + 1 == header.packetCount) {
                if (lastSeq8 >= 0) skipped += (header.seq8 + 255 - lastSeq8 - 1) % 255;
                lastSeq8 = header.seq8;
                ++frames;
            }
            at += packet;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// Phones on links slower than the stream, each on its own channel, side by
// side. 40 KB key frames twice a second and 2 KB deltas at 10 frames a
// second, to a phone that takes 10 to 12 KB a second: the socket buffers
// hold some seconds of it; once they are full, what it began takes longer
// than the send time-out to finish. Frames of 15 to 20 KB at 10 a second,
// to a phone that takes 2 KB a second: every frame takes it 8 to 10 s, and
// its acknowledgements move all the time. Neither ever stops taking bytes:
// they stay, and lose the frames they have no time for.
TEST_F(StreamSenderTest, SlowButLivePhonesStayAttachedAndLoseFrames) {
    struct Case {
        const char* name;
        uint32_t keyBytes;
        uint32_t deltaBytes;
        uint32_t keyEvery;
        uint32_t readBytes;  // every 100 ms
        uint64_t leastMs;    // well past the send time-out
    };
    const Case cases[] = {
        {"large key frames, 11 KB a second", 40000, 2000, 5, 1100, 8000},
        {"15 to 20 KB frames, 2 KB a second", 20000, 15000, 3, 200, 30000},
    };
    struct Result {
        SlowReader reader;
        uint64_t bytes = 0;
        uint64_t ms = 0;
        bool cutOff = false;
        MobileChannelStats stats{};  // at its end
        uint32_t viewers = 0;
    };
    std::vector<Result> results(std::size(cases));
    std::vector<std::unique_ptr<Encoder>> hosts;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int32_t c = 0; c < static_cast<int32_t>(std::size(cases)); ++c) {
        hosts.push_back(std::make_unique<Encoder>(c, cases[c].keyBytes, cases[c].deltaBytes,
                                                  cases[c].keyEvery, 100));
        phones.push_back(Open(c, 4096));
        ASSERT_TRUE(phones.back());
        ASSERT_TRUE(WaitFor([c] { return Viewers(c) == 1; }));
    }
    std::vector<std::thread> readers;
    for (int32_t c = 0; c < static_cast<int32_t>(std::size(cases)); ++c) {
        readers.emplace_back([&, c] {
            Result& r = results[c];
            std::vector<uint8_t> chunk(cases[c].readBytes);
            const uint64_t begun = platform::MonotonicMs();
            auto lost = [c] {
                MobileChannelStats stats{};
                Mobile_GetChannelStats(c, &stats, sizeof(stats));
                return stats.framesLost;
            };
            // Until frames were lost (a guard bounds it).
            while (platform::MonotonicMs() - begun < cases[c].leastMs ||
                   (lost() == 0 && platform::MonotonicMs() - begun < 2 * cases[c].leastMs)) {
                const int32_t got = platform::SocketReceive(phones[c]->socket(), chunk.data(),
                                                            static_cast<int32_t>(chunk.size()));
                if (got <= 0) {
                    r.cutOff = true;
                    break;
                }
                r.bytes += static_cast<uint64_t>(got);
                r.reader.Take(chunk.data(), static_cast<uint32_t>(got));
                if (!r.reader.wellFormed) break;
                platform::SleepMs(100);
            }
            r.ms = platform::MonotonicMs() - begun;
            Mobile_GetChannelStats(c, &r.stats, sizeof(r.stats));
            r.viewers = Viewers(c);
        });
    }
    for (std::thread& t : readers) t.join();
    for (int32_t c = 0; c < static_cast<int32_t>(std::size(cases)); ++c) {
        SCOPED_TRACE(cases[c].name);
        const Result& r = results[c];
        EXPECT_FALSE(r.cutOff) << "the server ended the slow phone after " << r.bytes << " bytes";
        EXPECT_TRUE(r.reader.wellFormed);
        EXPECT_EQ(r.viewers, 1u);
        EXPECT_EQ(r.stats.viewersDetached, 0u);
        EXPECT_GE(r.reader.frames, 2u);
        EXPECT_GT(r.stats.framesLost, 0u) << "a phone this slow cannot have every frame";
        std::printf("%s: %llu bytes in %llu ms, %u frames whole, %llu lost\n", cases[c].name,
                    static_cast<unsigned long long>(r.bytes),
                    static_cast<unsigned long long>(r.ms), r.reader.frames,
                    static_cast<unsigned long long>(r.stats.framesLost));
    }
}

// The stalled phone watches channel 0; the others watch channel 0 and the
// channel that shares its sender. They stream on while the stalled phone
// holds its frame, and the stalled phone leaves once its bytes have made no
// progress for the send time-out.
TEST_F(StreamSenderTest, PhoneThatStopsReadingLeavesWhileItsSendersOtherViewersStream) {
    Encoder own(0, 16000, 16000, 10, 20);
    Encoder neighbour(kNeighbour, 16000, 16000, 10, 20);
    auto stalled = Open(0, 4096);
    ASSERT_TRUE(stalled);
    auto same = Watch(0);
    auto other = Watch(kNeighbour);
    ASSERT_TRUE(same && other);
    ASSERT_TRUE(WaitFor([] { return Viewers(0) == 2; }));
    const uint64_t begun = platform::MonotonicMs();
    uint32_t frames = 0;
    while (Viewers(0) == 2 && platform::MonotonicMs() - begun < kGuardMs) {
        ASSERT_EQ(same->ReceiveFrame(), Received::kFrame);
        ASSERT_EQ(other->ReceiveFrame(), Received::kFrame);
        ++frames;
    }
    const uint64_t leftAfter = platform::MonotonicMs() - begun;
    EXPECT_EQ(Viewers(0), 1u) << "the stalled phone was never detached";
    // Not before the time-out: until then it is a phone that may read again.
    EXPECT_GE(leftAfter, 4000u);
    EXPECT_GT(frames, leftAfter / 100) << "the other viewers waited";
    EXPECT_EQ(same->ReceiveFrame(), Received::kFrame);
    EXPECT_EQ(other->ReceiveFrame(), Received::kFrame);
    std::printf("stalled phone detached after %llu ms; %u frames each to the others meanwhile\n",
                static_cast<unsigned long long>(leftAfter), frames);
}

// The next reply, with the frames before it counted.
bool NextReply(Phone* phone, CommandReplyFields* reply, uint32_t* framesBefore = nullptr) {
    for (int i = 0; i < 500; ++i) {
        const Received got = phone->ReceiveNext();
        if (got == Received::kReply) {
            return ParseCommandReply(phone->reply(), kCommandReplySize, reply);
        }
        if (got != Received::kFrame) return false;
        if (framesBefore != nullptr) ++*framesBefore;
    }
    return false;
}

// Commands between frames, on a sender that serves another channel too:
// each reply whole between two frames, the rate it reports the one the
// SetRate moved to, and a ChangeChannel that ends only its own phone.
TEST_F(StreamSenderTest, CommandsInTheMiddleOfAStreamOnASharedSender) {
    Encoder own(0, 3000, 3000, 10, 20);
    Encoder neighbour(kNeighbour, 3000, 3000, 10, 20);
    auto phone = Watch(0);
    auto other = Watch(kNeighbour);
    ASSERT_TRUE(phone && other);

    // A remote viewer at level 1: rate 10. SetRate above it: level 0, 12.
    CommandReplyFields reply{};
    ASSERT_TRUE(phone->SendCommand(kGetRateCode, 0, 0));
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.code, kGetRateReplyCode);
    EXPECT_EQ(reply.channel, 0);
    EXPECT_EQ(reply.rate, 10u);
    ASSERT_TRUE(phone->SendCommand(kSetRateCode, 0, 30));
    ASSERT_TRUE(phone->SendCommand(kGetRateCode, 0, 0));
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.code, kSetRateReplyCode);
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.code, kGetRateReplyCode);
    EXPECT_EQ(reply.rate, 12u);
    // Another channel's rate, asked on this stream; and one outside the range.
    ASSERT_TRUE(phone->SendCommand(kGetRateCode, kNeighbour, 0));
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.channel, kNeighbour);
    EXPECT_EQ(reply.rate, 10u);
    ASSERT_TRUE(phone->SendCommand(kGetRateCode, kChannels, 0));
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.rate, 0u);
    uint32_t frames = 0;
    ASSERT_TRUE(phone->SendCommand(kChangeChannelCode, 0, kChannels + 3));  // not valid
    ASSERT_TRUE(NextReply(phone.get(), &reply, &frames));
    EXPECT_EQ(reply.code, kChangeChannelReplyCode);
    EXPECT_EQ(phone->ReceiveFrame(), Received::kFrame) << "the stream goes on";

    ASSERT_TRUE(phone->SendCommand(kChangeChannelCode, 0, 1));
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.code, kChangeChannelReplyCode);
    EXPECT_EQ(reply.channel, 1);
    EXPECT_TRUE(phone->WaitClosed());
    EXPECT_TRUE(WaitFor([] { return Viewers(0) == 0; }));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(other->ReceiveFrame(), Received::kFrame);
}

// The host's sub-stream procedure for channel 0 is held at the gate while a
// SetRate of channel 0's viewer waits for it; the viewers of the channel
// that shares the sender get their frames all the while.
TEST_F(StreamSenderTest, ASlowHostProcedureHoldsUpNoOtherChannel) {
    Encoder own(0, 3000, 3000, 10, 20);
    Encoder neighbour(kNeighbour, 3000, 3000, 10, 20);
    auto phone = Watch(0);
    auto other = Watch(kNeighbour);
    ASSERT_TRUE(phone && other);
    gateOpen = false;
    ASSERT_TRUE(phone->SendCommand(kSetRateCode, 0, 30));
    ASSERT_TRUE(WaitFor([] { return waitingAtGate.load() == 1; }));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(other->ReceiveFrame(), Received::kFrame);
    EXPECT_EQ(waitingAtGate.load(), 1) << "the frames came while the procedure waited";
    gateOpen = true;
    CommandReplyFields reply{};
    ASSERT_TRUE(NextReply(phone.get(), &reply));
    EXPECT_EQ(reply.code, kSetRateReplyCode);
    EXPECT_EQ(phone->ReceiveFrame(), Received::kFrame);
}

}  // namespace

// A phone that stops reading while the host stores a burst of frames of
// every size, side frames among them, and then reads on: the sender sends it
// what it missed several frames at a time, and the phone finds each frame
// whole, in order, with none lost but the side frames it did not ask for.
// Cut sends end inside the frame in progress and inside the ones after it.
TEST_F(StreamSenderTest, APhoneBehindTakesTheFramesItMissedInOrder) {
    struct Case {
        bool compact;
        int32_t sendLimit;
    };
    const Case cases[] = {{true, 0}, {false, 0}, {true, 1000}, {false, 700}};
    const uint32_t sizes[] = {300, 2500, 700, 5000, 404, 1, 9000, 412, 1500, 20000};
    for (int32_t c = 0; c < static_cast<int32_t>(std::size(cases)); ++c) {
        SCOPED_TRACE(c);
        platform::SocketSendLimit(cases[c].sendLimit);
        auto phone = Open(c, 4096, cases[c].compact);
        ASSERT_TRUE(phone);
        ASSERT_TRUE(WaitFor([c] { return Viewers(c) == 1; }));
        struct Sent {
            int32_t type;
            std::vector<uint8_t> data;
        };
        std::vector<Sent> wanted;
        // Within the ring, so that nothing is lost.
        for (uint32_t n = 0; n < kRingSlots - 4; ++n) {
            const int32_t type = n == 0 ? MOBILE_FRAME_KEY
                                 : n % 7 == 3 ? MOBILE_FRAME_SIDE21
                                              : MOBILE_FRAME_DELTA;
            std::vector<uint8_t> data(n == 0 ? 40000 : sizes[n % std::size(sizes)]);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(n * 31 + i * 7);
            ASSERT_GE(MobilePutSubFrame(c, data.data(), static_cast<uint32_t>(data.size()), type),
                      0);
            if (type != MOBILE_FRAME_SIDE21) wanted.push_back({type, std::move(data)});
            // The first frame fills the phone's buffers; the rest wait in the ring.
            if (n == 0) platform::SleepMs(100);
        }
        for (const Sent& frame : wanted) {
            ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
            const FrameAssembler& got = phone->frame();
            ASSERT_EQ(got.length, frame.data.size() + kFrameHeaderSize);
            EXPECT_EQ(GetU32(got.image, kHeaderTypeCodeOffset),
                      HeaderTypeCode(static_cast<uint32_t>(frame.type)));
            EXPECT_EQ(std::memcmp(got.image + kFrameHeaderSize, frame.data.data(),
                                  frame.data.size()),
                      0);
        }
        MobileChannelStats stats{};
        ASSERT_EQ(Mobile_GetChannelStats(c, &stats, sizeof(stats)), 0);
        EXPECT_EQ(stats.framesLost, 0u);
    }
}

// Phones that stop reading are cut off after the send time-out; their
// closes take no time from the healthy phone of the same channel, whose
// frames and replies keep coming without a pause of a second.
TEST_F(StreamSenderTest, StalledPhonesAreCutOffWhileAHealthyOneOfTheirChannelIsServed) {
    constexpr uint32_t kStalled = 6;
    constexpr uint64_t kMostWaitMs = 1000;
    Encoder own(0, 16000, 16000, 10, 40);
    std::vector<std::unique_ptr<Phone>> stalled;
    for (uint32_t i = 0; i < kStalled; ++i) {
        stalled.push_back(Open(0, 4096));
        ASSERT_TRUE(stalled.back());
    }
    auto healthy = Watch(0);
    ASSERT_TRUE(healthy);
    ASSERT_TRUE(WaitFor([] { return Viewers(0) == kStalled + 1; }));
    const uint64_t begun = platform::MonotonicMs();
    uint64_t lastFrame = begun;
    uint64_t askedAt = 0;
    uint64_t longestGap = 0;
    uint64_t longestReply = 0;
    uint32_t replies = 0;
    auto detached = [] {
        MobileChannelStats stats{};
        Mobile_GetChannelStats(0, &stats, sizeof(stats));
        return stats.viewersDetached;
    };
    // Until the stalled phones are gone, and a second more.
    uint64_t goneAt = 0;
    while (platform::MonotonicMs() - begun < kGuardMs + 5000) {
        const uint64_t now = platform::MonotonicMs();
        if (goneAt == 0 && detached() >= kStalled) goneAt = now;
        if (goneAt != 0 && now - goneAt > 1000) break;
        if (askedAt == 0 && now - lastFrame < 200) {
            ASSERT_TRUE(healthy->SendCommand(kGetRateCode, 0, 0));
            askedAt = now;
        }
        const Received got = healthy->ReceiveNext();
        const uint64_t at = platform::MonotonicMs();
        ASSERT_TRUE(got == Received::kFrame || got == Received::kReply);
        if (got == Received::kFrame) {
            longestGap = std::max(longestGap, at - lastFrame);
            lastFrame = at;
        } else {
            longestReply = std::max(longestReply, at - askedAt);
            askedAt = 0;
            ++replies;
        }
    }
    EXPECT_GE(detached(), kStalled) << "the stalled phones were never cut off";
    EXPECT_EQ(Viewers(0), 1u);
    EXPECT_LT(longestGap, kMostWaitMs) << "the healthy phone waited for a frame";
    EXPECT_LT(longestReply, kMostWaitMs) << "the healthy phone waited for its reply";
    EXPECT_GT(replies, 0u);
    std::printf("%u stalled phones cut off; longest wait for a frame %llu ms, for a reply %llu ms\n",
                kStalled, static_cast<unsigned long long>(longestGap),
                static_cast<unsigned long long>(longestReply));
}

// Past its home sender's share, a channel's further viewers go to the other
// senders, which the intake then wakes for each stored frame too: every
// viewer gets every frame, in order, and the channel names several senders
// until its viewers are gone.
TEST_F(StreamSenderTest, AChannelWithManyViewersIsServedBySeveralSenders) {
    constexpr uint32_t kPhones = 80;
    std::vector<std::unique_ptr<Phone>> phones;
    for (uint32_t i = 0; i < kPhones; ++i) {
        phones.push_back(Open(0));
        ASSERT_TRUE(phones.back());
    }
    ASSERT_TRUE(WaitFor([] { return Viewers(0) == kPhones; }));
    EXPECT_GE(std::popcount(ChannelAt(0).wakeSenders.load()), 2);
    std::vector<uint8_t> data(1000, 0x11);
    for (uint32_t n = 0; n < 20; ++n) {
        const int32_t type = n == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
        ASSERT_GE(MobilePutSubFrame(0, data.data(), static_cast<uint32_t>(data.size()), type), 0);
        platform::SleepMs(20);
    }
    for (auto& phone : phones) {
        uint32_t last = 0;
        for (uint32_t n = 0; n < 20; ++n) {
            ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
            const uint32_t sequence = GetU32(phone->frame().image, 0);
            EXPECT_EQ(sequence, last + 1);
            last = sequence;
        }
    }
    phones.clear();
    // Their leaving shows at their next sends. The host goes on storing
    // frames at its pace, a key frame now and then: a viewer that lost its
    // place meanwhile (a ring behind, as any can be on a loaded machine)
    // waits for a frame to start from, and sends nothing until one comes.
    uint32_t stored = 0;
    uint64_t nextFrame = 0;
    EXPECT_TRUE(WaitFor([&] {
        const uint64_t now = platform::MonotonicMs();
        if (now >= nextFrame) {
            const int32_t type = stored++ % 5 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            MobilePutSubFrame(0, data.data(), static_cast<uint32_t>(data.size()), type);
            nextFrame = now + 20;
        }
        return Viewers(0) == 0;
    }));
    EXPECT_TRUE(WaitFor([] { return ChannelAt(0).wakeSenders.load() == 0; }));
}
