// Sessions over real loopback connections, driven through StartSession as
// the listener and the relay workers will: login replies, the opening
// refusals, whole frames in both packet sizes, side frames, the stream
// commands, the ring's life with its viewers, and every way a session ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffering/channel_table.h"
#include "buffering/frame_intake.h"
#include "buffering/ring_pool.h"
#include "loopback.h"
#include "opening/ddns_name.h"
#include "opening/session_thread.h"
#include "platform/test_seams.h"
#include "state/server_state.h"
#include "test_support.h"
#include "wire/byte_order.h"
#include "wire/frame_types.h"

namespace {

using loopback::Phone;
using loopback::Received;

constexpr int32_t kRemote = -1;
constexpr int32_t kLocal = -2;
constexpr uint32_t kWaitMs = loopback::kWaitMs;

// The host's procedures, recorded on one timeline in the order the library
// called them, so that the order of key-frame requests and sub-stream calls
// shows. The library calls them on its own threads.
struct ProcedureCall {
    bool keyFrame;                      // else a sub-stream call
    std::array<int32_t, 7> subStream;  // channel, apply, restore, the four values
    int32_t channel;
};
std::mutex recordLock;
std::vector<ProcedureCall> hostTimeline;

int32_t MOBILE_CALL RecordKeyFrame(int32_t channel, int32_t) {
    std::lock_guard<std::mutex> hold(recordLock);
    hostTimeline.push_back({true, {}, channel});
    return 0;
}

int32_t MOBILE_CALL RecordSubStream(int32_t channel, int32_t apply, int32_t restore, int32_t rate,
                                    int32_t value2, int32_t value3, int32_t value4) {
    std::lock_guard<std::mutex> hold(recordLock);
    hostTimeline.push_back(
        {false, {channel, apply, restore, rate, value2, value3, value4}, channel});
    return 0;
}

int32_t KeyFrameRequestsFor(int32_t channel) {
    std::lock_guard<std::mutex> hold(recordLock);
    int32_t count = 0;
    for (const ProcedureCall& call : hostTimeline) {
        count += call.keyFrame && call.channel == channel ? 1 : 0;
    }
    return count;
}

std::vector<std::array<int32_t, 7>> SubStreamCalls() {
    std::lock_guard<std::mutex> hold(recordLock);
    std::vector<std::array<int32_t, 7>> calls;
    for (const ProcedureCall& call : hostTimeline) {
        if (!call.keyFrame) calls.push_back(call.subStream);
    }
    return calls;
}

// The channel's calls in order: "key", "apply R" with the profile's rate,
// or "restore".
std::vector<std::string> Timeline(int32_t channel) {
    std::lock_guard<std::mutex> hold(recordLock);
    std::vector<std::string> calls;
    for (const ProcedureCall& call : hostTimeline) {
        if (call.channel != channel) continue;
        if (call.keyFrame) {
            calls.push_back("key");
        } else if (call.subStream[2] != 0) {
            calls.push_back("restore");
        } else {
            calls.push_back("apply " + std::to_string(call.subStream[3]));
        }
    }
    return calls;
}

std::string Joined(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& call : calls) text += (text.empty() ? "" : ", ") + call;
    return text;
}

// A frame's host data: a pattern that differs per frame.
std::vector<uint8_t> FrameData(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
    return data;
}

bool WaitFor(const std::function<bool()>& done, uint32_t boundMs = kWaitMs) {
    const uint64_t deadline = platform::MonotonicMs() + boundMs;
    while (!done()) {
        if (platform::MonotonicMs() >= deadline) return false;
        platform::SleepMs(2);
    }
    return true;
}

uint32_t Viewers(int32_t channel) {
    uint32_t viewers = 0;
    Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers);
    return viewers;
}

// Rings handed out by the pool now.
int32_t RingsInUse() {
    RingPool* pool = channelTable.ringPool.load();
    platform::LockGuard hold(&pool->lock);
    int32_t inUse = 0;
    for (const PoolEntry& entry : pool->entries) inUse += entry.inUse ? 1 : 0;
    return inUse;
}

// What a test phone's connection may come with: the session's end reported
// to onEnd, a small receive buffer, and where the server end's port goes.
struct Connection {
    void (*onEnd)(void* argument) = nullptr;
    void* argument = nullptr;
    int32_t receiveBuffer = 0;
    uint16_t* serverPort = nullptr;
};

class SessionTest : public StartedLibraryTest {
protected:
    void SetUp() override {
        StartedLibraryTest::SetUp();
        {
            std::lock_guard<std::mutex> hold(recordLock);
            hostTimeline.clear();
        }
        Mobile_SetMakeIFrameEx(RecordKeyFrame);
        Mobile_SetIBPSubStreamEx(RecordSubStream);
        SetChannelCount(4);
        serverState.serverRunning.store(1);  // as the listener does once it listens
    }

    // A session whose phone left between frames ends at its next check;
    // DestroyMobileDll's stop reaches them all.
    void TearDown() override {
        platform::SocketSendLimit(0);
        platform::SocketSendsFullOnPort(0);
        StartedLibraryTest::TearDown();
        EXPECT_EQ(ThreadsBesideSenders(), 0);
    }

    // A phone on a connection whose server end runs a session with origin.
    std::unique_ptr<Phone> Start(int32_t origin = kRemote, bool compact = false,
                                 const Connection& with = {}) {
        loopback::Pair pair;
        if (!loopback::Connect(&pair, origin == kRemote ? "127.1.0.1" : "127.0.0.1",
                               with.receiveBuffer)) {
            ADD_FAILURE() << "no loopback connection";
            return nullptr;
        }
        if (with.serverPort != nullptr) *with.serverPort = platform::SocketLocalPort(pair.server);
        SessionStart start{origin, pair.server};
        start.onEnd = with.onEnd;
        start.onEndArgument = with.argument;
        if (!StartSession(start)) {
            ADD_FAILURE() << "no session thread";
            platform::SocketClose(pair.server);
        }
        return std::make_unique<Phone>(pair.client, compact);
    }

    // A phone that opened channel and is counted as its viewer.
    std::unique_ptr<Phone> Watch(int32_t channel, int32_t origin = kRemote, bool compact = false,
                                 uint32_t sideFrames = 0, const Connection& with = {}) {
        const uint32_t before = Viewers(channel);
        auto phone = Start(origin, compact, with);
        uint8_t reply[kOpenReplySize];
        EXPECT_TRUE(phone->SendOpen(channel, sideFrames));
        EXPECT_TRUE(phone->ReceiveOpenReply(reply));
        EXPECT_TRUE(phone->SendStart());
        EXPECT_TRUE(WaitFor([&] { return Viewers(channel) == before + 1; }));
        // Counted at its attach; with its sender, which takes the frames
        // stored from now on as they come, once the channel wakes a sender.
        EXPECT_TRUE(WaitFor([&] { return ChannelAt(channel).wakeSenders.load() != 0; }));
        return phone;
    }

    static int32_t Put(int32_t channel, int32_t type, const std::vector<uint8_t>& data) {
        static const uint8_t none = 0;  // a frame without data still has a pointer
        return MobilePutSubFrame(channel, data.empty() ? &none : data.data(),
                                 static_cast<uint32_t>(data.size()), type);
    }
};

// A phone that closed shows at a later send, not always the first: frames
// go to the channel until done, within the bound.
bool FeedUntil(int32_t channel, const std::function<bool()>& done) {
    static const uint8_t data[100] = {};
    for (int i = 0; i < 200 && !done(); ++i) {
        MobilePutSubFrame(channel, data, sizeof(data), 1);
        platform::SleepMs(20);
    }
    return done();
}

// The image a phone puts together: the 12-byte header, then the host's data.
void ExpectImage(const FrameAssembler& frame, int32_t type, const std::vector<uint8_t>& data) {
    ASSERT_EQ(frame.length, data.size() + kFrameHeaderSize);
    EXPECT_EQ(GetU32(frame.image, kHeaderTypeCodeOffset), HeaderTypeCode(type));
    if (!data.empty()) {
        EXPECT_EQ(std::memcmp(frame.image + kFrameHeaderSize, data.data(), data.size()), 0);
    }
}

// ---- Login and opening ---------------------------------------------------------

TEST_F(SessionTest, LoginRepliesWithTheVerdictAndTheDdnsName) {
    const std::string domain = platform::DdnsDomain();
    const std::string label21(21, 'h');
    const std::string label20(20, 'g');
    const struct Row {
        const char* name;
        const char* label;  // null: no key
        uint32_t valid;
        std::string host;
    } rows[] = {
        {"short label with the domain", "cam7", 1, "cam7." + domain},
        {"21 characters stand alone", label21.c_str(), 1, label21},
        {"a long join is cut to 31", label20.c_str(), 1, (label20 + "." + domain).substr(0, 31)},
        {"a single space", " ", 0, ""},
        {"an empty label", "", 0, ""},
        {"no key", nullptr, 0, ""},
    };
    const int32_t verdict = MobileVerify("nobody", 6, "secret", 6);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::RegistryDeleteKey("Software\\DNSClient");
        if (row.label != nullptr) {
            ASSERT_EQ(platform::RegistrySetString("Software\\DNSClient", "Host", row.label),
                      platform::kRegOk);
        }
        auto phone = Start();
        ASSERT_TRUE(phone->SendLogin("nobody", "secret"));
        uint8_t reply[kLoginReplySize];
        ASSERT_EQ(phone->ReceiveExactly(reply, sizeof(reply)), kLoginReplySize);
        const uint64_t replied = platform::MonotonicMs();
        EXPECT_EQ(GetU32(reply, 0), kLoginReplyCode);
        EXPECT_EQ(GetU32(reply, 4), 4u);
        EXPECT_EQ(static_cast<int32_t>(GetU32(reply, 8)), verdict);
        EXPECT_EQ(GetU32(reply, 12), row.valid);
        char host[kDdnsHostSize + 1] = {};
        std::memcpy(host, reply + 16, kDdnsHostSize);
        EXPECT_EQ(std::string(host), row.host);
        for (uint32_t i = 16 + static_cast<uint32_t>(row.host.size()); i < kLoginReplySize; ++i) {
            ASSERT_EQ(reply[i], 0) << "byte " << i;
        }
        uint32_t extra = 0;
        EXPECT_TRUE(phone->WaitClosed(&extra));
        EXPECT_EQ(extra, 0u);
        EXPECT_GE(platform::MonotonicMs() - replied, 150u);  // the 200 ms pause
    }
}

TEST_F(SessionTest, OpeningRefusalsCloseWithoutAnswer) {
    const struct Row {
        const char* name;
        std::function<bool(Phone&)> send;
        uint32_t pauseMs = 0;  // the least time from the send to the close
    } rows[] = {
        {"255 bytes",
         [](Phone& p) {
             MessageBuffer request = {};
             PutU32(request, 0, kOpenCode);
             return p.SendBytes(request, 255);
         }},
        {"unknown code",
         [](Phone& p) {
             MessageBuffer request = {};
             PutU32(request, 0, 999);
             return p.SendBytes(request, 256);
         },
         150},
        {"StartRequest on a listener's session", [](Phone& p) { return p.SendRelayStart(); }},
        {"channel not below channelCount", [](Phone& p) { return p.SendOpen(4); }},
        {"negative channel", [](Phone& p) { return p.SendOpen(-1); }},
        {"StartRequest after 1000 ms",
         [](Phone& p) {
             uint8_t reply[kOpenReplySize];
             if (!p.SendOpen(1) || !p.ReceiveOpenReply(reply)) return false;
             platform::SleepMs(1000);
             p.SendStart();  // the server may have closed already
             return true;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto phone = Start();
        const uint64_t sent = platform::MonotonicMs();
        ASSERT_TRUE(row.send(*phone));
        uint32_t extra = 0;
        EXPECT_TRUE(phone->WaitClosed(&extra));
        EXPECT_GE(platform::MonotonicMs() - sent, row.pauseMs);
        EXPECT_EQ(extra, 0u);
        EXPECT_EQ(GetChannelState(1), 0);
    }
}

// The other edge of the StartRequest's 800 ms wait.
TEST_F(SessionTest, AStartRequestAfter600MsIsServed) {
    auto phone = Start();
    uint8_t reply[kOpenReplySize];
    ASSERT_TRUE(phone->SendOpen(1) && phone->ReceiveOpenReply(reply));
    platform::SleepMs(600);
    ASSERT_TRUE(phone->SendStart());
    ASSERT_TRUE(WaitFor([] { return Viewers(1) == 1; }));
    const auto key = FrameData(80, 5);
    ASSERT_GE(Put(1, 0, key), 0);
    ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    ExpectImage(phone->frame(), 0, key);
}

// Channels from 36 up have no picture size, level or PC flag: they are not
// served even when channelCount counts them.
TEST_F(SessionTest, ChannelsWithoutTableEntriesAreNotServed) {
    SetChannelCount(40);
    auto phone = Start();
    ASSERT_TRUE(phone->SendOpen(36));
    uint32_t extra = 0;
    EXPECT_TRUE(phone->WaitClosed(&extra));
    EXPECT_EQ(extra, 0u);

    auto viewer = Watch(0);
    for (uint32_t code : {kSetRateCode, kGetRateCode}) {
        ASSERT_TRUE(viewer->SendCommand(code, 36, 12));
        ASSERT_EQ(viewer->ReceiveNext(), Received::kReply);
        EXPECT_EQ(GetU32(viewer->reply(), 0), code + 1000);
        EXPECT_EQ(GetU32(viewer->reply(), 4), 36u);
        EXPECT_EQ(GetU32(viewer->reply(), 8), 0u);
    }
}

TEST_F(SessionTest, OpenReplyCarriesTheChannelAndItsPictureSize) {
    const uint8_t size[4] = {0x80, 0x02, 0xE0, 0x01};  // 640 x 480, halved each
    ASSERT_EQ(MobilePutSubFrame(3, size, sizeof(size), MOBILE_FRAME_SIZE_REPORT), 0);
    auto phone = Start();
    ASSERT_TRUE(phone->SendOpen(3));
    uint8_t reply[kOpenReplySize];
    ASSERT_TRUE(phone->ReceiveOpenReply(reply));
    EXPECT_EQ(GetU32(reply, 0), kOpenCode);
    EXPECT_EQ(GetU32(reply, 4), 3u);
    EXPECT_EQ(GetU32(reply, 8), 320u);
    EXPECT_EQ(GetU32(reply, 12), 240u);
    EXPECT_EQ(GetU32(reply, 16), 2u);
    EXPECT_EQ(GetU32(reply, 20), 0u);
    EXPECT_EQ(GetU32(reply, 24), 10u);
    for (uint32_t i = 28; i < kOpenReplySize; ++i) ASSERT_EQ(reply[i], 0) << "byte " << i;
}

// ---- Streaming -------------------------------------------------------------------

TEST_F(SessionTest, ViewersGetEveryFrameWholeFromTheOldestHeldStartFrame) {
    constexpr int32_t ch = 1;
    auto first = Watch(ch, kLocal, /*compact=*/true);
    EXPECT_EQ(KeyFrameRequestsFor(ch), 1);
    const FrameRing* ring = ChannelAt(ch).ring.load();

    struct Sent {
        int32_t type;
        std::vector<uint8_t> data;
    };
    const std::vector<Sent> frames = {
        {1, FrameData(1000, 1)},   // no start frame: skipped by a search
        {0, FrameData(49140, 2)},  // a full slot: 122 packets, the last 268 bytes
        {1, FrameData(393, 3)},    // 405 bytes stored: 404 + 1
        {9, FrameData(392, 4)},    // 404 stored: one packet
        {1, FrameData(0, 5)},      // the header alone
    };
    for (const Sent& f : frames) ASSERT_GE(Put(ch, f.type, f.data), 0);
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(first->ReceiveFrame(), Received::kFrame);
        ExpectImage(first->frame(), frames[i].type, frames[i].data);
    }

    // The second viewer shares the ring and starts at the oldest held frame it
    // may start from, not the newest.
    auto second = Watch(ch, kLocal, /*compact=*/false);
    EXPECT_EQ(ChannelAt(ch).ring.load(), ring);
    EXPECT_EQ(RingsInUse(), 1);
    EXPECT_EQ(KeyFrameRequestsFor(ch), 2);
    EXPECT_EQ(ChannelViewerCounts(ChannelAt(ch)).all, 2u);
    uint32_t lastSequence = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(second->ReceiveFrame(), Received::kFrame);
        ExpectImage(second->frame(), frames[i].type, frames[i].data);
        const uint32_t sequence = GetU32(second->frame().image, kHeaderSequenceOffset);
        if (i > 1) {
            EXPECT_EQ(sequence, lastSequence + 1);
        }
        lastSequence = sequence;
    }
    // A remote third one would take more than a second at its level's 130
    // kbit/s for the same start: it goes on from live, and the key frame its
    // attach asked for is its first.
    auto third = Watch(ch, kRemote, /*compact=*/true);
    EXPECT_EQ(KeyFrameRequestsFor(ch), 3);
    const Sent next{0, FrameData(5000, 6)};
    ASSERT_GE(Put(ch, next.type, next.data), 0);
    for (Phone* phone : {first.get(), second.get(), third.get()}) {
        ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
        ExpectImage(phone->frame(), next.type, next.data);
    }
    // The local first viewer set the local row; the remote one moved the
    // channel to the remote half.
    const std::vector<std::array<int32_t, 7>> expected = {{ch, 1, 0, 13, 5, 420, 50},
                                                          {ch, 1, 0, 10, 5, 130, 40}};
    EXPECT_EQ(SubStreamCalls(), expected);
}

// A phone that fell behind the ring: the host is asked for a key frame, and
// the stream skips ahead to the next frame a phone can start from.
TEST_F(SessionTest, LostFramesAskForAKeyFrameAndSkipToTheNextStartFrame) {
    constexpr int32_t ch = 1;
    auto phone = Watch(ch, kRemote, true);
    ASSERT_GE(Put(ch, 0, FrameData(50, 1)), 0);
    ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    const uint32_t keySequence = GetU32(phone->frame().image, kHeaderSequenceOffset);
    EXPECT_EQ(KeyFrameRequestsFor(ch), 1);
    // Far more frames than the ring holds, and far more bytes than the
    // sockets hold, while the phone reads nothing: the viewer falls behind.
    for (int i = 0; i < 80; ++i) ASSERT_GE(Put(ch, 1, FrameData(40000, 2)), 0);
    const auto key = FrameData(60, 3);
    ASSERT_GE(Put(ch, 0, key), 0);
    ASSERT_TRUE(WaitFor([] { return KeyFrameRequestsFor(ch) == 2; }));
    uint32_t last = keySequence;
    for (;;) {
        ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
        const uint32_t sequence = GetU32(phone->frame().image, kHeaderSequenceOffset);
        if (sequence != last + 1) break;  // the gap
        last = sequence;
    }
    ExpectImage(phone->frame(), 0, key);
    EXPECT_EQ(GetU32(phone->frame().image, kHeaderSequenceOffset), keySequence + 81);
    // The loss raises the level, and the host gets the new profile before
    // the key-frame request that the loss makes. (A phone still that far
    // behind may raise the level once more by its backlog afterwards.)
    const std::vector<std::string> timeline = Timeline(ch);
    SCOPED_TRACE(Joined(timeline));
    ASSERT_GE(timeline.size(), 4u);
    EXPECT_EQ(timeline[0], "apply 10");
    EXPECT_EQ(timeline[1], "key");
    const auto lossKey = std::find(timeline.rbegin(), timeline.rend(), "key");
    ASSERT_LT(lossKey + 1, timeline.rend() - 2) << "no key-frame request after the loss";
    EXPECT_EQ((lossKey + 1)->rfind("apply ", 0), 0u);
}

TEST_F(SessionTest, SideFramesFollowTheSwitch) {
    constexpr int32_t ch = 2;
    auto phone = Watch(ch, kRemote, true, /*sideFrames=*/0);
    // The reply to GetRate shows that every command before it was handled.
    auto sync = [&] {
        ASSERT_TRUE(phone->SendCommand(kGetRateCode, ch, 0));
        ASSERT_EQ(phone->ReceiveNext(), Received::kReply);
    };
    const auto side = FrameData(100, 7);
    const auto key = FrameData(300, 8);
    const auto delta = FrameData(200, 9);

    ASSERT_GE(Put(ch, 0, key), 0);
    ASSERT_GE(Put(ch, 21, side), 0);
    ASSERT_GE(Put(ch, 1, delta), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 0, key);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 1, delta);  // the side frame was skipped

    ASSERT_TRUE(phone->SendCommand(kSideFrameSwitchCode, 0, 5));  // changes nothing
    sync();
    ASSERT_GE(Put(ch, 22, side), 0);
    ASSERT_GE(Put(ch, 1, delta), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 1, delta);

    ASSERT_TRUE(phone->SendCommand(kSideFrameSwitchCode, 0, kSideFramesOn));
    sync();
    ASSERT_GE(Put(ch, 22, side), 0);
    ASSERT_GE(Put(ch, 1, delta), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 22, side);
    EXPECT_EQ(phone->frame().frame.kind, kKindSide22);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 1, delta);

    ASSERT_TRUE(phone->SendCommand(kSideFrameSwitchCode, 0, kSideFramesOff));
    sync();
    ASSERT_GE(Put(ch, 21, side), 0);
    ASSERT_GE(Put(ch, 1, delta), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 1, delta);
}

TEST_F(SessionTest, StreamCommandsAreAnsweredBetweenFrames) {
    constexpr int32_t ch = 0;
    auto phone = Watch(ch, kRemote);
    auto command = [&](uint32_t code, int32_t first, int32_t second) {
        EXPECT_TRUE(phone->SendCommand(code, first, second));
        EXPECT_EQ(phone->ReceiveNext(), Received::kReply);
        const uint8_t* reply = phone->reply();
        for (uint32_t i = 12; i < kCommandReplySize; ++i) EXPECT_EQ(reply[i], 0) << i;
        return std::array<uint32_t, 3>{GetU32(reply, 0), GetU32(reply, 4), GetU32(reply, 8)};
    };
    using Reply = std::array<uint32_t, 3>;
    // The first remote viewer at level 1 set rate 10.
    EXPECT_EQ(command(kGetRateCode, ch, 0), (Reply{kGetRateReplyCode, 0, 10}));
    EXPECT_EQ(command(kSetRateCode, ch, 12), (Reply{kSetRateReplyCode, 0, 0}));
    EXPECT_EQ(command(kGetRateCode, ch, 0), (Reply{kGetRateReplyCode, 0, 12}));
    EXPECT_EQ(command(kGetRateCode, 3, 0), (Reply{kGetRateReplyCode, 3, 0}));  // unwatched
    EXPECT_EQ(command(kGetRateCode, 4, 0), (Reply{kGetRateReplyCode, 4, 0}));  // not valid
    EXPECT_EQ(command(kSetRateCode, -2, 3),
              (Reply{kSetRateReplyCode, static_cast<uint32_t>(-2), 0}));
    // A ChangeChannel to a channel that is not valid is answered; the stream
    // goes on. So it does for one below a count set above 36 that has no
    // table entries, which no phone could open.
    SetChannelCount(40);
    EXPECT_EQ(command(kChangeChannelCode, 0, 37), (Reply{kChangeChannelReplyCode, 37, 0}));
    SetChannelCount(4);
    EXPECT_EQ(command(kChangeChannelCode, 0, 7), (Reply{kChangeChannelReplyCode, 7, 0}));
    ASSERT_TRUE(phone->SendCommand(12345, 0, 0));  // ignored
    const auto key = FrameData(64, 1);
    ASSERT_GE(Put(ch, 0, key), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 0, key);

    // A valid one: the reply, then the close about 100 ms later.
    EXPECT_EQ(command(kChangeChannelCode, 0, 2), (Reply{kChangeChannelReplyCode, 2, 0}));
    const uint64_t replied = platform::MonotonicMs();
    EXPECT_TRUE(phone->WaitClosed());
    EXPECT_GE(platform::MonotonicMs() - replied, 70u);
    EXPECT_TRUE(WaitFor([] { return GetChannelState(0) == 0; }));
}

// A ChangeChannel whose reply finds the socket full: the viewer leaves the
// channel 100 ms after the reply was queued, sent or not; the reply goes
// out once the socket takes it, and the close follows.
TEST_F(SessionTest, ALeavingViewerWhoseReplyDoesNotFitLeavesOnTime) {
    constexpr int32_t ch = 1;
    uint16_t serverPort = 0;
    auto phone = Watch(ch, kRemote, false, 0, {.serverPort = &serverPort});
    ASSERT_NE(serverPort, 0);
    platform::SocketSendsFullOnPort(serverPort);
    ASSERT_TRUE(phone->SendCommand(kChangeChannelCode, 0, 2));
    EXPECT_TRUE(WaitFor([] { return Viewers(ch) == 0; }, 1000)) << "the leaving viewer stayed";
    EXPECT_EQ(GetChannelState(ch), 0);
    platform::SocketSendsFullOnPort(0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kReply);
    EXPECT_EQ(GetU32(phone->reply(), 0), kChangeChannelReplyCode);
    EXPECT_EQ(GetU32(phone->reply(), 4), 2u);
    EXPECT_TRUE(phone->WaitClosed());
}

// A host that answers the key-frame request by storing the key frame at
// once, from inside the procedure: the attach has counted its viewer by
// then, so the frame is kept and is the first viewer's first.
const std::vector<uint8_t> keyFrameAtOnce = FrameData(900, 9);
int32_t MOBILE_CALL StoreKeyFrameAtOnce(int32_t channel, int32_t request) {
    RecordKeyFrame(channel, request);
    MobilePutSubFrame(channel, keyFrameAtOnce.data(), static_cast<uint32_t>(keyFrameAtOnce.size()),
                      MOBILE_FRAME_KEY);
    return 0;
}

TEST_F(SessionTest, AKeyFrameStoredFromInsideItsRequestReachesTheFirstViewer) {
    constexpr int32_t ch = 2;
    Mobile_SetMakeIFrameEx(StoreKeyFrameAtOnce);
    auto phone = Watch(ch, kRemote);
    ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    ExpectImage(phone->frame(), MOBILE_FRAME_KEY, keyFrameAtOnce);
    MobileChannelStats stats{};
    ASSERT_EQ(Mobile_GetChannelStats(ch, &stats, sizeof(stats)), 0);
    EXPECT_EQ(stats.framesStored, 1u);
    EXPECT_EQ(stats.framesDropped, 0u);
    Mobile_SetMakeIFrameEx(RecordKeyFrame);
}

TEST_F(SessionTest, LastViewerGivesTheRingBackAndRestoresTheProfile) {
    constexpr int32_t ch = 3;
    auto a = Watch(ch, kRemote);
    auto b = Watch(ch, kLocal);
    // The first viewer's profile goes to the host before its key-frame
    // request; a local viewer joining asks for a key frame only.
    EXPECT_EQ(Joined(Timeline(ch)), "apply 10, key, key");
    ASSERT_GE(Put(ch, 0, FrameData(100, 1)), 0);
    ASSERT_EQ(a->ReceiveFrame(), Received::kFrame);
    ASSERT_EQ(b->ReceiveFrame(), Received::kFrame);

    // A closed phone shows at a later send; b keeps reading meanwhile.
    a->Close();
    for (int i = 0; i < 100 && Viewers(ch) != 1; ++i) {
        ASSERT_GE(Put(ch, 1, FrameData(100, 2)), 0);
        ASSERT_EQ(b->ReceiveFrame(), Received::kFrame);
    }
    // The frames may outrun the detach, which follows the failed send.
    EXPECT_TRUE(WaitFor([] { return Viewers(ch) == 1; }));
    EXPECT_EQ(GetChannelState(ch), 1);
    b->Close();
    ASSERT_TRUE(FeedUntil(ch, [] { return GetChannelState(ch) == 0; }));
    EXPECT_EQ(RingsInUse(), 0);
    EXPECT_EQ(ChannelViewerCounts(ChannelAt(ch)).all, 0u);
    EXPECT_EQ(SubStreamCalls().back(), (std::array<int32_t, 7>{ch, 0, 1, 15, 4, 512, 60}));
    // The restore is the last viewer's last call; a or b's detach made none.
    EXPECT_EQ(Timeline(ch).back(), "restore");
    const size_t calls = Timeline(ch).size();
    {
        platform::LockGuard hold(&ChannelAt(ch).attachLock);
        EXPECT_EQ(ChannelAt(ch).profileIndex, 1);
    }

    // The next viewer gets a fresh ring: nothing of the old frames.
    auto c = Watch(ch, kRemote);
    const auto fresh = FrameData(77, 4);
    ASSERT_GE(Put(ch, 0, fresh), 0);
    ASSERT_EQ(c->ReceiveFrame(), Received::kFrame);
    ExpectImage(c->frame(), 0, fresh);
    const std::vector<std::string> timeline = Timeline(ch);
    ASSERT_GE(timeline.size(), calls + 2);
    EXPECT_EQ(timeline[calls], "apply 10");
    EXPECT_EQ(timeline[calls + 1], "key");
}

// Frames every few milliseconds on a channel until stopped.
class Feeder {
public:
    explicit Feeder(int32_t channel)
        : thread_([this, channel] {
              const auto data = FrameData(6000, 1);
              for (uint32_t n = 0; !stop_.load(); ++n) {
                  MobilePutSubFrame(channel, data.data(), static_cast<uint32_t>(data.size()),
                                    n % 10 == 0 ? 0 : 1);
                  platform::SleepMs(5);
              }
          }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(SessionTest, SessionDetachesWhenThePhoneClosesWhileFramesFlow) {
    auto phone = Watch(1, kRemote);
    Feeder feeder(1);
    ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    phone->Close();
    EXPECT_TRUE(WaitFor([] { return GetChannelState(1) == 0; }));
    EXPECT_EQ(RingsInUse(), 0);
}

// The check after each frame: the phone gets whole frames up to the stop.
TEST_F(SessionTest, SessionEndsAfterTheFrameInProgressWhenTheServerStops) {
    auto phone = Watch(1, kRemote, true);
    Feeder feeder(1);
    ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    serverState.serverRunning.store(0);
    Received last;
    int frames = 0;
    while ((last = phone->ReceiveNext()) == Received::kFrame && frames < 1000) ++frames;
    EXPECT_EQ(last, Received::kClosed);
    EXPECT_FALSE(phone->InsideFrame());
    EXPECT_TRUE(WaitFor([] { return GetChannelState(1) == 0; }));
}

// A send that takes fewer bytes than the frame's packets keeps the viewer's
// place: the rest follows, and the phone finds every packet whole.
TEST_F(SessionTest, ShortSendsKeepTheViewersPlace) {
    auto phone = Watch(2, kRemote);
    platform::SocketSendLimit(1000);
    const auto key = FrameData(20000, 1);
    const auto delta = FrameData(3000, 2);
    ASSERT_GE(Put(2, 0, key), 0);
    ASSERT_GE(Put(2, 1, delta), 0);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 0, key);
    ASSERT_EQ(phone->ReceiveNext(), Received::kFrame);
    ExpectImage(phone->frame(), 1, delta);
    EXPECT_EQ(Viewers(2), 1u);
}

TEST_F(SessionTest, ExhaustedPoolClosesAfterTheStartRequest) {
    RingPool* pool = channelTable.ringPool.load();
    std::vector<FrameRing*> taken;
    while (FrameRing* ring = AcquireRing(pool)) taken.push_back(ring);
    auto phone = Start();
    uint8_t reply[kOpenReplySize];
    ASSERT_TRUE(phone->SendOpen(0));
    ASSERT_TRUE(phone->ReceiveOpenReply(reply));
    ASSERT_TRUE(phone->SendStart());
    uint32_t extra = 0;
    EXPECT_TRUE(phone->WaitClosed(&extra));
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(GetChannelState(0), 0);
    EXPECT_EQ(KeyFrameRequestsFor(0), 0);
    for (FrameRing* ring : taken) ReleaseRing(pool, ring);
}

std::atomic<int32_t> sessionsEnded{0};
void CountEnd(void*) { sessionsEnded.fetch_add(1); }

// A relay worker runs the session's opening on its own thread: RunSession
// returns once the viewer is streaming, and the session's end, which frees
// the relay slot, comes when the viewer leaves. A relay start streams the
// origin's channel at once, with no OpenReply.
TEST_F(SessionTest, RelaySessionsStreamAtOnceAndEndWhenTheirViewerLeaves) {
    loopback::Pair pair;
    ASSERT_TRUE(loopback::Connect(&pair));
    sessionsEnded = 0;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        SessionStart start{2 * 1000 + 1, pair.server};
        start.onEnd = CountEnd;
        RunSession(start);
        returned = true;
    });
    Phone relay(pair.client, true);
    ASSERT_TRUE(relay.SendRelayStart());
    ASSERT_TRUE(WaitFor([] { return Viewers(2) == 1; }));
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    worker.join();
    const auto key = FrameData(900, 3);
    ASSERT_GE(Put(2, 0, key), 0);
    ASSERT_EQ(relay.ReceiveNext(), Received::kFrame);
    ExpectImage(relay.frame(), 0, key);
    EXPECT_EQ(sessionsEnded.load(), 0);
    relay.Close();
    EXPECT_TRUE(FeedUntil(2, [] { return sessionsEnded.load() == 1; }));
    EXPECT_EQ(GetChannelState(2), 0);

    // The relay start's own options: full packets, and side frames from its
    // switch at offset 9.
    ASSERT_TRUE(loopback::Connect(&pair));
    std::thread sides([&] { RunSession(SessionStart{3 * 1000 + 0, pair.server}); });
    Phone full(pair.client, /*compact=*/false);
    ASSERT_TRUE(full.SendRelayStart(/*sideFrames=*/1));
    ASSERT_TRUE(WaitFor([] { return Viewers(3) == 1; }));
    const auto side = FrameData(300, 4);
    ASSERT_GE(Put(3, 21, side), 0);
    ASSERT_EQ(full.ReceiveNext(), Received::kFrame);
    ExpectImage(full.frame(), 21, side);
    full.Close();
    ASSERT_GE(Put(3, 0, side), 0);  // deltas follow only a start frame
    EXPECT_TRUE(FeedUntil(3, [] { return GetChannelState(3) == 0; }));
    sides.join();

    // A relay session for a channel without table entries has nothing to
    // stream.
    ASSERT_TRUE(loopback::Connect(&pair));
    std::thread outside([&] { RunSession(SessionStart{40 * 1000 + 2, pair.server}); });
    Phone far(pair.client);
    ASSERT_TRUE(far.SendRelayStart());
    uint32_t extra = 0;
    EXPECT_TRUE(far.WaitClosed(&extra));
    EXPECT_EQ(extra, 0u);
    outside.join();
}

// Phones that send commands back to back on channels that get no frames:
// whatever they send, each is ended by the idle limit, 501 passes without a
// frame, about ten seconds (up to twenty where a pass takes longer); the
// passes a viewer spends at its lane for a command count as any other, so
// those that send commands answered at a lane end with the one whose
// commands are ignored.
TEST_F(SessionTest, IdleLimitEndsASessionThatGetsNoFrames) {
    struct Chatter {
        int32_t channel;
        uint32_t code;  // with the channel as its first argument
    };
    const Chatter chatters[] = {
        {1, 4242},           // ignored
        {2, kGetRateCode},   // answered at the channel's lane
        {3, kSetRateCode},   // a host call each
    };
    constexpr size_t kPhones = std::size(chatters);
    std::unique_ptr<Phone> phones[kPhones];
    for (size_t i = 0; i < kPhones; ++i) phones[i] = Watch(chatters[i].channel, kRemote);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kPhones; ++i) {
        Phone* phone = phones[i].get();
        platform::SocketSetSendTimeout(phone->socket(), 50);
        // As fast as the connection takes them, far ahead of the passes.
        threads.emplace_back([&, phone, i] {
            for (uint32_t n = 0; !done.load(); ++n) {
                phone->SendCommand(chatters[i].code, chatters[i].channel, n % 2 ? 30 : 1);
            }
        });
        threads.emplace_back([&, phone] {
            while (!done.load() && phone->ReceiveNext() == Received::kReply) {
            }
        });
    }
    const uint64_t start = platform::MonotonicMs();
    uint64_t endedAfter[kPhones] = {};
    for (size_t left = kPhones; left > 0 && platform::MonotonicMs() - start < 30000;) {
        platform::SleepMs(50);
        for (size_t i = 0; i < kPhones; ++i) {
            if (endedAfter[i] == 0 && GetChannelState(chatters[i].channel) == 0) {
                endedAfter[i] = platform::MonotonicMs() - start;
                --left;
            }
        }
    }
    done = true;
    for (auto& phone : phones) platform::SocketShutdown(phone->socket());
    for (std::thread& t : threads) t.join();
    // The ignored commands never take the viewer out of its passes: the
    // others end with it, however long the host's machine makes a pass.
    for (size_t i = 0; i < kPhones; ++i) {
        std::printf("code %u: ended after %llu ms\n", chatters[i].code,
                    static_cast<unsigned long long>(endedAfter[i]));
        EXPECT_GE(endedAfter[i], 9000u) << chatters[i].code;
        EXPECT_LE(endedAfter[i], 20000u) << chatters[i].code;
        EXPECT_LE(endedAfter[i], endedAfter[0] + 2000) << chatters[i].code;
    }
}

// ---- Many sessions at once ---------------------------------------------------------

// When each closed, by onEnd: what frees a relay slot.
struct Closed {
    std::atomic<uint64_t> atMs{0};
};
void NoteClose(void* raw) { static_cast<Closed*>(raw)->atMs.store(platform::MonotonicMs()); }

// Phones that stopped reading, with bytes in their sockets that they never
// take, all leave at once by ChangeChannel: their closes linger side by
// side, each gone (its end reported, as a relay session's frees its slot) a
// second or so later, not one after another; the channel's healthy phone
// keeps its frames all the while. Local phones: their sockets take a
// frame whole on every platform.
TEST_F(SessionTest, StalledPhonesThatLeaveTogetherCloseSideBySide) {
    constexpr int32_t ch = 1;
    constexpr int32_t kStalled = 20;
    constexpr uint32_t kFrameBytes = 8000;
    Closed closed[kStalled];
    std::vector<std::unique_ptr<Phone>> stalled;
    auto noted = [&](int32_t i) {
        return Connection{.onEnd = NoteClose, .argument = &closed[i], .receiveBuffer = 4096};
    };
    for (int32_t i = 0; i < kStalled; ++i) {
        stalled.push_back(Watch(ch, kLocal, false, 0, noted(i)));
    }
    auto healthy = Watch(ch, kRemote);
    // Three frames: more than a stalled phone's window takes, less than its
    // socket holds, so every one goes to the sockets whole.
    const auto data = FrameData(kFrameBytes, 5);
    for (int32_t n = 0; n < 3; ++n) ASSERT_GE(Put(ch, n == 0 ? 0 : 1, data), 0);
    ASSERT_TRUE(WaitFor([] {
        MobileChannelStats stats{};
        Mobile_GetChannelStats(ch, &stats, sizeof(stats));
        return stats.framesSent == 3u * (kStalled + 1);
    }));
    for (int32_t n = 0; n < 3; ++n) ASSERT_EQ(healthy->ReceiveFrame(), Received::kFrame);

    for (auto& phone : stalled) ASSERT_TRUE(phone->SendCommand(kChangeChannelCode, 0, 2));
    const uint64_t asked = platform::MonotonicMs();
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            Put(ch, n % 10 == 0 ? 0 : 1, FrameData(1000, static_cast<uint8_t>(n)));
            platform::SleepMs(40);
        }
    });
    auto allClosed = [&] {
        for (const Closed& c : closed) {
            if (c.atMs.load() == 0) return false;
        }
        return true;
    };
    uint64_t lastFrame = platform::MonotonicMs();
    uint64_t longestGap = 0;
    while (!allClosed() && platform::MonotonicMs() - asked < 10000) {
        ASSERT_EQ(healthy->ReceiveFrame(), Received::kFrame);
        const uint64_t now = platform::MonotonicMs();
        longestGap = std::max(longestGap, now - lastFrame);
        lastFrame = now;
    }
    stop = true;
    host.join();
    uint64_t last = 0;
    for (const Closed& c : closed) {
        if (c.atMs.load() != 0) last = std::max(last, c.atMs.load() - asked);
    }
    std::printf("%d stalled phones gone %llu ms after their ChangeChannel; longest wait of the "
                "healthy phone for a frame %llu ms\n",
                kStalled, static_cast<unsigned long long>(last),
                static_cast<unsigned long long>(longestGap));
    ASSERT_TRUE(allClosed());
    EXPECT_LE(last, 2000u) << "the closes waited for each other";
    EXPECT_LT(longestGap, 1000u) << "the healthy phone waited for the closes";
    EXPECT_EQ(Viewers(ch), 1u);
}

TEST_F(SessionTest, ViewerCountsStayExactUnderChurn) {
    constexpr int32_t ch = 0;
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    auto churn = [&](int id, std::atomic<bool>* stop) {
        for (int round = 0; round < kRounds && !stop->load(); ++round) {
            loopback::Pair pair;
            if (!loopback::Connect(&pair)) continue;
            if (!StartSession(SessionStart{(id + round) % 2 ? kRemote : kLocal, pair.server})) {
                platform::SocketClose(pair.server);
            }
            Phone phone(pair.client, round % 2 == 0);
            uint8_t reply[kOpenReplySize];
            if (!phone.SendOpen(ch) || !phone.ReceiveOpenReply(reply) || !phone.SendStart())
                continue;
            phone.ReceiveFrame();  // attached by now
        }
    };
    {
        Feeder feeder(ch);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(churn, i, &stop);
        for (std::thread& t : threads) t.join();
    }
    // The last phones' leaving shows at their sessions' next sends.
    EXPECT_TRUE(FeedUntil(ch, [] { return GetChannelState(ch) == 0; }));
    EXPECT_EQ(ChannelViewerCounts(ChannelAt(ch)).all, 0u);
    EXPECT_EQ(RingsInUse(), 0);

    // And while the library is taken down under them: with no frames, the
    // phones wait until the stop ends their sessions.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(churn, i, &stop);
    platform::SleepMs(100);
    std::thread destroy([&] { DestroyMobileDll(); });
    while (serverState.serverRunning.load() == 1) platform::SleepMs(1);
    stop = true;
    for (std::thread& t : threads) t.join();
    destroy.join();
    EXPECT_EQ(ThreadsBesideSenders(), 0);
    for (int32_t c = 0; c < kMaxChannels; ++c) EXPECT_EQ(GetChannelState(c), 0);
}

}  // namespace
