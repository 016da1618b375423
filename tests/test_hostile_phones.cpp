// Phones that misbehave, on real loopback connections to a library serving
// through its exports: each must cost the server only its own connection,
// while well-behaved phones log in and keep watching.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "engine/sender.h"
#include "loopback.h"
#include "mobilestream.h"
#include "phone/phone_replies.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

using loopback::Phone;
using loopback::Received;

constexpr const char* kPhoneAddress = "127.0.0.1";
constexpr int32_t kChannels = 2;
constexpr char kSuperUserKey[] = "Orvalle\\SuperUser";
// Beyond the session's 5 s receive and send time-outs, with room for a
// loaded machine: a hang guard, not a speed target.
constexpr uint32_t kTimeOutGuardMs = 15000;

uint32_t Viewers(int32_t channel) {
    uint32_t viewers = 0;
    return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 ? viewers
                                                                                  : ~0u;
}

// A host encoder thread: pushes a key frame and then delta frames on every
// channel at a fixed period until stopped, timing each MobilePutSubFrame.
class Host {
public:
    Host(uint32_t frameBytes, uint32_t periodMs) : data_(frameBytes) {
        for (uint32_t i = 0; i < frameBytes; ++i) data_[i] = static_cast<uint8_t>(i * 7);
        thread_ = std::thread([this, periodMs] {
            for (uint32_t n = 0; !stop_.load(); ++n) {
                for (int32_t ch = 0; ch < kChannels; ++ch) {
                    const uint64_t begun = platform::MonotonicMs();
                    MobilePutSubFrame(ch, data_.data(), static_cast<uint32_t>(data_.size()),
                                      n % 10 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
                    const uint64_t took = platform::MonotonicMs() - begun;
                    slowestMs_.store(std::max<uint64_t>(slowestMs_.load(), took));
                    puts_.fetch_add(1);
                }
                platform::SleepMs(periodMs);
            }
        });
    }
    ~Host() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t slowestMs() const { return slowestMs_.load(); }
    uint64_t puts() const { return puts_.load(); }

private:
    std::vector<uint8_t> data_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> slowestMs_{0};
    std::atomic<uint64_t> puts_{0};
    std::thread thread_;
};

class HostilePhoneTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        platform::RegistrySetString(kSuperUserKey, "UserName", "Admin");
        platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret");
        SetChannelCount(kChannels);
        port_ = ServeOnFreePort();
        started_ = port_ != 0;
        ASSERT_TRUE(started_) << "not serving";
    }

    void TearDown() override {
        if (started_) {
            EXPECT_EQ(DestroyMobileDll(), 0);
            EXPECT_EQ(ThreadsBesideSenders(), 0);
        }
        platform::RegistryDeleteKey(kSuperUserKey);
        TempDirTest::TearDown();
    }

    std::unique_ptr<Phone> Connect(bool compact = true, int32_t receiveBuffer = 0) {
        const platform::Socket socket = platform::SocketOpenStream();
        if (socket == platform::kInvalidSocket) return nullptr;
        auto phone = std::make_unique<Phone>(socket, compact);
        if ((receiveBuffer > 0 && !platform::SocketSetReceiveBuffer(socket, receiveBuffer)) ||
            !platform::SocketConnect(socket, loopback::Address(kPhoneAddress), port_)) {
            return nullptr;
        }
        return phone;
    }

    // A phone that opens the channel and has its first frame.
    std::unique_ptr<Phone> Watch(int32_t channel, int32_t receiveBuffer = 0) {
        auto phone = Connect(true, receiveBuffer);
        uint8_t raw[kOpenReplySize];
        if (!phone || !phone->SendOpen(channel) || !phone->ReceiveOpenReply(raw) ||
            !phone->SendStart() || phone->ReceiveFrame() != Received::kFrame) {
            return nullptr;
        }
        return phone;
    }

    // patienceMs: how long the phone waits for its reply.
    bool LogsIn(uint32_t patienceMs = loopback::kWaitMs) {
        auto phone = Connect();
        if (phone) platform::SocketSetReceiveTimeout(phone->socket(), patienceMs);
        LoginReplyBuffer reply;
        LoginReplyFields fields;
        return phone && phone->SendLogin("Admin", "Top-Secret") &&
               phone->ReceiveExactly(reply, kLoginReplySize) == kLoginReplySize &&
               ParseLoginReply(reply, kLoginReplySize, &fields) && fields.verdict > 0;
    }

    uint16_t port_ = 0;
    bool started_ = false;
};

// The silent phone is closed by its receive time-out; until then it holds up
// nobody: others log in, watch, and leave.
TEST_F(HostilePhoneTest, SilentPhoneIsClosedAfterItsTimeOutWhileOthersAreServed) {
    Host host(2000, 20);
    auto silent = Connect();
    ASSERT_TRUE(silent);
    const uint64_t connected = platform::MonotonicMs();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(LogsIn()) << i;
        auto viewer = Watch(i % kChannels);
        ASSERT_TRUE(viewer) << i;
        EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
    }
    // Closed with nothing sent.
    uint8_t byte;
    platform::SocketSetReceiveTimeout(silent->socket(), kTimeOutGuardMs);
    EXPECT_LE(platform::SocketReceive(silent->socket(), &byte, 1), 0);
    std::printf("silent phone closed after %llu ms\n",
                static_cast<unsigned long long>(platform::MonotonicMs() - connected));
}

// Openings the server must refuse: each connection ends without a reply,
// and the server goes on serving.
TEST_F(HostilePhoneTest, MalformedOpeningsEndOnlyTheirOwnConnection) {
    Host host(1500, 20);
    auto bytesOf = [](std::initializer_list<uint32_t> words, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        size_t at = 0;
        for (uint32_t word : words) {
            for (int b = 0; b < 4 && at < size; ++b) bytes[at++] = static_cast<uint8_t>(word >> (8 * b));
        }
        return bytes;
    };
    std::vector<uint8_t> garbage(412);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> first;   // sent at once
        std::vector<uint8_t> second;  // sent 100 ms later, if any
    } cases[] = {
        {"half an open request, then silence", bytesOf({kOpenCode, 0}, 128), {}},
        {"an open request cut in two sends", bytesOf({kOpenCode, 0}, 128), bytesOf({}, 128)},
        {"a login shorter than 256 bytes", bytesOf({kLoginRequestCode}, 255), {}},
        {"garbage of a full request's size", garbage, {}},
        {"garbage, then more garbage", std::vector<uint8_t>(garbage.begin(), garbage.begin() + 300),
         garbage},
        {"a stream command as the opening", bytesOf({kGetRateCode, 0, 0}, 16), {}},
        {"an open request for no channel", bytesOf({kOpenCode, 0xFFFFFFFFu}, 256), {}},
        {"a relay start on an accepted connection", bytesOf({kStartCode}, 256), {}},
        {"an open request, then garbage for its start", bytesOf({kOpenCode, 1}, 256),
         std::vector<uint8_t>(garbage.begin(), garbage.begin() + 256)},
    };
    for (const Case& c : cases) {
        auto phone = Connect();
        ASSERT_TRUE(phone) << c.name;
        ASSERT_TRUE(phone->SendBytes(c.first.data(), static_cast<uint32_t>(c.first.size())));
        if (!c.second.empty()) {
            // Long enough for the listener's cycle to accept the phone and
            // its session to take the first part on its own: sent sooner,
            // both parts may arrive in the session's one receive.
            platform::SleepMs(500);
            phone->SendBytes(c.second.data(), static_cast<uint32_t>(c.second.size()));
        }
        uint32_t extra = 0;
        EXPECT_TRUE(phone->WaitClosed(&extra)) << c.name;
        // An open request for a channel gets its reply before its start fails.
        const bool opened = c.first.size() >= 256 && c.first[0] == 0x01 && c.first[1] == 0x10 &&
                            c.first[4] == 1;
        EXPECT_EQ(extra, opened ? kOpenReplySize : 0u) << c.name;
    }
    EXPECT_TRUE(LogsIn());
    auto viewer = Watch(0);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
    // The viewer is its sender's: its opening thread is gone.
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideEngine() == 1; })) << "the listener alone";
}

// A phone that never reads fills its buffers; its session is detached after
// the send time-out, and meanwhile neither the host nor the other viewer of
// the channel waits for it.
TEST_F(HostilePhoneTest, PhoneThatNeverReadsIsDetachedWhileTheChannelFlows) {
    Host host(16000, 20);
    auto stalled = Watch(0, 4096);
    ASSERT_TRUE(stalled);
    auto viewer = Watch(0);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(WaitFor([] { return Viewers(0) == 2; }));
    const uint64_t begun = platform::MonotonicMs();
    uint32_t frames = 0;
    while (Viewers(0) == 2 && platform::MonotonicMs() - begun < kTimeOutGuardMs) {
        ASSERT_EQ(viewer->ReceiveFrame(), Received::kFrame) << "after " << frames << " frames";
        ++frames;
    }
    const uint64_t detachedAfter = platform::MonotonicMs() - begun;
    EXPECT_EQ(Viewers(0), 1u) << "the stalled phone was never detached";
    // Well over one frame a second while the stalled phone still counted.
    EXPECT_GT(frames, detachedAfter / 1000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
    host.Stop();
    std::printf("stalled phone detached after %llu ms; the other viewer took %u frames "
                "meanwhile; slowest MobilePutSubFrame of %llu: %llu ms\n",
                static_cast<unsigned long long>(detachedAfter), frames,
                static_cast<unsigned long long>(host.puts()),
                static_cast<unsigned long long>(host.slowestMs()));
}

// Phones that reset their connection at different points of a frame: each
// leaves, the counts come back to nothing, and the channel serves again.
TEST_F(HostilePhoneTest, ResetsInTheMiddleOfAFrame) {
    Host host(20000, 20);
    const uint32_t cuts[] = {1, 8, 411, 413, 5000, 19999};
    for (uint32_t cut : cuts) {
        auto phone = Connect();
        ASSERT_TRUE(phone);
        uint8_t raw[kOpenReplySize];
        ASSERT_TRUE(phone->SendOpen(1) && phone->ReceiveOpenReply(raw) && phone->SendStart());
        std::vector<uint8_t> part(cut);
        ASSERT_EQ(phone->ReceiveExactly(part.data(), cut), cut);
        // Linger on with no time, and unread bytes: the close sends a reset.
        platform::SocketSetLinger(phone->socket(), true, 0);
        phone.reset();
        EXPECT_TRUE(WaitFor([] { return Viewers(1) == 0; }, kTimeOutGuardMs)) << cut;
    }
    EXPECT_EQ(GetChannelState(1), 0);
    auto viewer = Watch(1);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
}

// A phone that floods stream commands as fast as it can, reading what comes:
// every reply and frame stays whole, and the other channel's viewer keeps
// receiving.
TEST_F(HostilePhoneTest, CommandFloodKeepsEveryMessageWhole) {
    Host host(3000, 20);
    auto flooder = Watch(0);
    ASSERT_TRUE(flooder);
    auto viewer = Watch(1);
    ASSERT_TRUE(viewer);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> replies{0}, frames{0}, broken{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Received got = flooder->ReceiveNext();
            if (got == Received::kReply) {
                CommandReplyFields fields;
                if (!ParseCommandReply(flooder->reply(), kCommandReplySize, &fields)) ++broken;
                ++replies;
            } else if (got == Received::kFrame) {
                ++frames;
            } else {
                if (got == Received::kBroken) ++broken;
                break;
            }
        }
    });
    // As fast as the connection takes them, for a bounded time: a send that
    // finds the buffers full gives up after 50 ms and the flood goes on.
    platform::SocketSetSendTimeout(flooder->socket(), 50);
    const uint32_t codes[] = {kGetRateCode, kSetRateCode, kSideFrameSwitchCode, 4242u};
    const int32_t seconds[] = {100, 4097, 4096, 7, 100000, -1};
    uint32_t sent = 0;
    const uint64_t begun = platform::MonotonicMs();
    for (uint32_t n = 0; platform::MonotonicMs() - begun < 3000; ++n) {
        if (flooder->SendCommand(codes[n % 4], static_cast<int32_t>(n % 3) - 1, seconds[n % 6])) {
            ++sent;
        }
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
    platform::SleepMs(500);
    done = true;
    platform::SocketShutdown(flooder->socket());  // ends the reader's receive
    reader.join();
    flooder->Close();
    EXPECT_EQ(broken.load(), 0u);
    EXPECT_GT(replies.load(), 0u);
    std::printf("flood: %u commands sent, %u replies and %u frames received\n", sent,
                replies.load(), frames.load());
    EXPECT_TRUE(WaitFor([] { return Viewers(0) == 0; }, kTimeOutGuardMs));
    EXPECT_EQ(viewer->ReceiveFrame(), Received::kFrame);
}

// A phone that floods SetRates as fast as its connection takes them, each
// one that would move the channel's level: the library takes one command a
// pass, so the host's sub-stream procedure is called about once a pass at
// most, and the channel's lane starts no thread per call.
TEST_F(HostilePhoneTest, ASetRateFloodCostsTheHostAboutOneCallAPass) {
    Host host(3000, 20);
    ForgetHostCalls();
    Mobile_SetIBPSubStreamEx(RecordSubStreamCall);
    auto flooder = Watch(0);
    ASSERT_TRUE(flooder);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> replies{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Received got = flooder->ReceiveNext();
            if (got == Received::kReply) ++replies;
            if (got != Received::kReply && got != Received::kFrame) break;
        }
    });
    // A first one, so that the lane's thread is up before the count.
    ASSERT_TRUE(flooder->SendCommand(kSetRateCode, 0, 100));
    ASSERT_TRUE(WaitFor([&] { return replies.load() == 1; }));
    const size_t callsBefore = SubStreamCallsFor(0).size();
    const uint64_t startsBefore = platform::ThreadsStarted();
    platform::SocketSetSendTimeout(flooder->socket(), 50);
    uint32_t sent = 0;
    const uint64_t begun = platform::MonotonicMs();
    // Above and below any rate in turn: every one a step of the level.
    for (uint32_t n = 0; platform::MonotonicMs() - begun < 2000; ++n) {
        if (flooder->SendCommand(kSetRateCode, 0, n % 2 == 0 ? 1 : 100)) ++sent;
    }
    const uint64_t passes = (platform::MonotonicMs() - begun) / kPassMs;
    const size_t calls = SubStreamCallsFor(0).size() - callsBefore;
    const uint64_t starts = platform::ThreadsStarted() - startsBefore;
    done = true;
    platform::SocketShutdown(flooder->socket());  // ends the reader's receive
    reader.join();
    flooder->Close();
    Mobile_SetIBPSubStreamEx(nullptr);
    std::printf("SetRate flood: %u sent, %u replies, %zu host calls in %llu passes, %llu thread "
                "starts\n",
                sent, replies.load(), calls, static_cast<unsigned long long>(passes),
                static_cast<unsigned long long>(starts));
    EXPECT_GT(sent, passes * 2) << "the flood outran the passes";
    EXPECT_GT(calls, 0u);
    EXPECT_LE(calls, passes + passes / 4 + 5);
    EXPECT_EQ(starts, 0u) << "a thread per host call";
}

// 300 phones connect at once: the backlog holds them for their cycle's
// accept, one a cycle, some beyond a phone's patience; every one the server
// accepted is served (a login reply) or closed, none breaks anything, and
// once they are gone no session is left.
TEST_F(HostilePhoneTest, ThreeHundredConnectionsAtOnce) {
    constexpr int kPhones = 300;
    constexpr uint32_t kPatienceMs = 10000;
    std::atomic<int> served{0}, closed{0}, refused{0}, waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> phones;
    phones.reserve(kPhones);
    for (int i = 0; i < kPhones; ++i) {
        phones.emplace_back([&] {
            while (!go.load()) platform::SleepMs(1);
            auto phone = Connect();
            if (!phone) {
                ++refused;
                return;
            }
            platform::SocketSetReceiveTimeout(phone->socket(), kPatienceMs);
            LoginReplyBuffer reply;
            LoginReplyFields fields;
            const bool asked = phone->SendLogin("Admin", "Top-Secret");
            const uint32_t got = asked ? phone->ReceiveExactly(reply, kLoginReplySize) : 0;
            if (got == kLoginReplySize && ParseLoginReply(reply, got, &fields)) {
                ++served;
                EXPECT_TRUE(phone->WaitClosed());
            } else {
                // Nothing, or a close or reset: never a part of a reply.
                EXPECT_EQ(got, 0u);
                const bool ended = platform::SocketWaitReadable(phone->socket(), 0) ==
                                   platform::WaitResult::kReadable;
                (ended ? closed : waiting)++;
            }
        });
    }
    go = true;
    for (std::thread& phone : phones) phone.join();
    std::printf("300 at once: %d served, %d closed, %d still waiting, %d refused at connect\n",
                served.load(), closed.load(), waiting.load(), refused.load());
    EXPECT_EQ(served + closed + waiting + refused, kPhones);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(GetServerState(), 1);
    // The connections of the phones that gave up still wait in the backlog,
    // each accepted in its cycle and closed at once: a new phone is answered
    // once its turn comes.
    EXPECT_TRUE(LogsIn(kTimeOutGuardMs));
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideEngine() == 1; }, kTimeOutGuardMs))
        << "a session outlived its phone";
}

}  // namespace
