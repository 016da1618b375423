// The listener: its port choice from the host's configuration file, and
// phones served end to end through the exports on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffering/frame_intake.h"
#include "listener/listener.h"
#include "loopback.h"
#include "opening/phone_protocol.h"
#include "phone/frame_assembler.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"
#include "wire/byte_order.h"

namespace {

constexpr const char* kConfig = "SysConfig/SysSet.ext";

class ListenPortTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::remove_all(dir_ / "SysConfig");
    }

    std::string ReadConfig() {
        std::ifstream in(dir_ / kConfig, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int32_t ConfiguredPort() {
        const std::string path = (dir_ / kConfig).string();
        return platform::ProfileReadInt("Transfers Options", "MobileStreamPort", -1, path.c_str());
    }

    // The file's lines without their breaks, leaving out those that hold drop.
    static std::vector<std::string> LinesWithout(const std::string& text, const std::string& drop) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find(drop) == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

struct PortCase {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    uint32_t port;
    int32_t writtenBack;  // -1: the file is left as it was
};

TEST_F(ListenPortTest, PortFromTheHostsFile) {
    // clang-format off
    const PortCase cases[] = {
        {"no file: 8800, written", std::nullopt, 8800, 8800},
        {"no keys: 8800, written", "[Other]\r\nKey=1\r\n", 8800, 8800},
        {"web site on 8800: 8801, written", "[Http Options]\r\nWebSitePort=8800\r\n", 8801, 8801},
        {"port 0 counts as none",
         "[Http Options]\r\nWebSitePort=8800\r\n[Transfers Options]\r\nMobileStreamPort=0\r\n",
         8801, 8801},
        {"another web site port: 8800", "[Http Options]\r\nWebSitePort=80\r\n", 8800, 8800},
        {"both on 8800: kept, not written",
         "[Http Options]\r\nWebSitePort=8800\r\n[Transfers Options]\r\nMobileStreamPort=8800\r\n",
         8800, -1},
        {"above 65535: kept as written", "[Transfers Options]\r\nMobileStreamPort=74336\r\n",
         74336, -1},
    };
    // clang-format on
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "SysConfig");
        std::filesystem::create_directories(dir_ / "SysConfig");
        if (c.file) WriteFile(kConfig, *c.file);
        EXPECT_EQ(ChooseListenPort(), c.port);
        if (c.writtenBack < 0) {
            EXPECT_EQ(ReadConfig(), *c.file);
        } else {
            EXPECT_EQ(ConfiguredPort(), c.writtenBack);
        }
    }
}

TEST_F(ListenPortTest, WriteBackKeepsTheRestOfTheFile) {
    const std::string original =
        "; recorder settings\r\n[Http Options]\r\nWebSitePort=8800\r\n"
        "[Transfers Options]\r\nFirst=1\r\nMobileStreamPort=0\r\nLast=2\r\n"
        "[Other]\r\nMobileStreamPort=5\r\n";
    WriteFile(kConfig, original);
    EXPECT_EQ(ChooseListenPort(), 8801u);
    const std::string changed = ReadConfig();
    EXPECT_EQ(ConfiguredPort(), 8801);
    EXPECT_EQ(LinesWithout(changed, "=8801"), LinesWithout(original, "=0"));
    // Written in place, between its neighbours.
    EXPECT_LT(changed.find("First=1"), changed.find("=8801"));
    EXPECT_LT(changed.find("=8801"), changed.find("Last=2"));
}

TEST_F(ListenPortTest, NoFolderForTheFile) {
    EXPECT_EQ(ChooseListenPort(), 8800u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "SysConfig"));
}

// ---- Phones on loopback, through the exports --------------------------------

using loopback::Address;
using loopback::Phone;
using loopback::Received;

constexpr char kSuperUserKey[] = "Orvalle\\SuperUser";
constexpr const char* kLocalPhone = "127.0.0.1";
constexpr const char* kRemotePhone = "127.1.0.1";
constexpr int32_t kChannels = 4;

// A port that nothing listens on now.
uint16_t FreePort() {
    const uint16_t port = loopback::FreeServerPort();
    EXPECT_NE(port, 0);
    return port;
}


// A phone from the address from on the server's port; a receive buffer of
// receiveBuffer bytes when it is not 0.
std::unique_ptr<Phone> PhoneFrom(const char* from, uint16_t port, int32_t receiveBuffer = 0) {
    const platform::Socket socket = platform::SocketOpenStream();
    if (socket == platform::kInvalidSocket) return nullptr;
    auto phone = std::make_unique<Phone>(socket, true);
    if ((receiveBuffer > 0 && !platform::SocketSetReceiveBuffer(socket, receiveBuffer)) ||
        !platform::SocketBind(socket, Address(from), 0) ||
        !platform::SocketConnect(socket, Address(kLocalPhone), port)) {
        return nullptr;
    }
    return phone;
}

std::optional<LoginReplyFields> LogIn(Phone& phone) {
    LoginReplyBuffer reply = {};
    LoginReplyFields fields{};
    if (!phone.SendLogin("Admin", "Top-Secret") ||
        phone.ReceiveExactly(reply, kLoginReplySize) != kLoginReplySize ||
        !ParseLoginReply(reply, kLoginReplySize, &fields)) {
        return std::nullopt;
    }
    return fields;
}

std::optional<OpenReplyFields> Watch(Phone& phone, int32_t channel) {
    uint8_t raw[kOpenReplySize] = {};
    OpenReplyFields fields{};
    if (!phone.SendOpen(channel) || !phone.ReceiveOpenReply(raw) ||
        !ParseOpenReply(raw, kOpenReplySize, &fields) || !phone.SendStart()) {
        return std::nullopt;
    }
    return fields;
}

// A library serving on a free port of its own; the machine's interfaces are
// one LAN, so 127.0.0.1 is local (a fixed range) and 127.1.0.1 remote.
class ServingTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ForgetHostCalls();
        const platform::InterfaceEntry lan{platform::kInterfaceUp, Address("203.0.113.10"),
                                           Address("255.255.255.0")};
        platform::FakeInterfaceList(&lan, 1);
        platform::RegistrySetString(kSuperUserKey, "UserName", "Admin");
        platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret");
        Mobile_SetIBPSubStreamEx(RecordSubStreamCall);
        SetChannelCount(kChannels);
    }

    void TearDown() override {
        if (started_) Destroy();
        Mobile_SetIBPSubStreamEx(nullptr);
        platform::UseMachineInterfaces();
        platform::RegistryDeleteKey(kSuperUserKey);
        TempDirTest::TearDown();
    }

    void Configure(uint32_t configuredPort) {
        WriteFile("SysConfig/SysSet.ext", "[Transfers Options]\r\nMobileStreamPort=" +
                                              std::to_string(configuredPort) + "\r\n");
    }

    // Starts the library with this MobileStreamPort; true once it serves.
    bool Start(uint32_t configuredPort) {
        Configure(configuredPort);
        started_ = InitMobileDll() == 0;
        return started_ && WaitFor([] { return GetServerState() == 1; });
    }

    // DestroyMobileDll returns promptly and leaves no thread of the library,
    // each watched channel given back and restored by its own last viewer.
    void Destroy() {
        started_ = false;
        const uint64_t begun = platform::MonotonicMs();
        EXPECT_EQ(DestroyMobileDll(), 0);
        const uint64_t took = platform::MonotonicMs() - begun;
        std::printf("DestroyMobileDll took %llu ms\n", static_cast<unsigned long long>(took));
        EXPECT_LT(took, 4000u) << "a thread held the shutdown up";
        EXPECT_EQ(ThreadsBesideSenders(), 0);
        for (int32_t ch = 0; ch < kChannels; ++ch) {
            EXPECT_EQ(GetChannelState(ch), 0) << ch;
            const std::vector<SubStreamCall> calls = SubStreamCallsFor(ch);
            if (watched_[ch]) {
                ASSERT_FALSE(calls.empty()) << ch;
                EXPECT_EQ(calls.back(), (SubStreamCall{ch, 0, 1, 15, 4, 512, 60})) << ch;
            }
        }
    }

    // Waits until the channel has this many viewers.
    bool Viewers(int32_t channel, uint32_t count) {
        watched_[channel] = watched_[channel] || count > 0;
        return WaitFor([&] {
            uint32_t viewers = 0;
            return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 &&
                   viewers == count;
        });
    }

    bool started_ = false;
    bool watched_[kChannels] = {};
};

std::vector<uint8_t> Picture(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 31);
    return data;
}

// Pushes key frames of the channel, as the host's encoder would, until the
// phone has one whole.
bool PushUntilReceived(Phone& phone, int32_t channel, const std::vector<uint8_t>& data) {
    std::atomic<bool> received{false};
    std::thread host([&] {
        for (int i = 0; i < 300 && !received.load(); ++i) {
            MobilePutSubFrame(channel, data.data(), static_cast<uint32_t>(data.size()), 0);
            platform::SleepMs(10);
        }
    });
    const bool got = phone.ReceiveFrame() == Received::kFrame;
    received = true;
    host.join();
    return got;
}

TEST_F(ServingTest, PhonesLogInAndWatchFromBothHalves) {
    const uint16_t port = FreePort();
    // Only the low 16 bits of a port above 65535 are bound.
    ASSERT_TRUE(Start(port + 65536u));

    auto login = PhoneFrom(kLocalPhone, port);
    ASSERT_TRUE(login);
    const auto verdict = LogIn(*login);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->verdict, MobileVerify("Admin", 5, "Top-Secret", 10));
    EXPECT_TRUE(login->WaitClosed());

    struct Viewer {
        const char* from;
        int32_t channel;
        SubStreamCall applied;  // the first viewer's profile, from its half
        uint32_t rate;
    };
    const Viewer viewers[] = {
        {kLocalPhone, 0, SubStreamCall{0, 1, 0, 13, 5, 420, 50}, 13},
        {kRemotePhone, 1, SubStreamCall{1, 1, 0, 10, 5, 130, 40}, 10},
    };
    std::vector<std::unique_ptr<Phone>> phones;
    for (const Viewer& v : viewers) {
        SCOPED_TRACE(v.from);
        phones.push_back(PhoneFrom(v.from, port));
        ASSERT_TRUE(phones.back());
        Phone& phone = *phones.back();
        const auto opened = Watch(phone, v.channel);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->channel, v.channel);
        EXPECT_EQ(opened->width, 352u);
        EXPECT_EQ(opened->height, 288u);
        ASSERT_TRUE(Viewers(v.channel, 1));
        ASSERT_FALSE(SubStreamCallsFor(v.channel).empty());
        EXPECT_EQ(SubStreamCallsFor(v.channel).front(), v.applied);

        const std::vector<uint8_t> data = Picture(1500, static_cast<uint8_t>(v.channel));
        ASSERT_TRUE(PushUntilReceived(phone, v.channel, data));
        const FrameAssembler& frame = phone.frame();
        ASSERT_EQ(frame.length, kFrameHeaderSize + data.size());
        EXPECT_EQ(GetU32(frame.image, kHeaderStreamRateOffset), v.rate);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.image + kFrameHeaderSize));
    }
    // Both viewers still watch.
    Destroy();
}

// One accept per cycle, with the cycle's pauses between two accepts; each
// session starts from its own connection's origin.
TEST_F(ServingTest, PhonesThatConnectAtOnceAreAcceptedOnePerCycle) {
    const uint16_t port = FreePort();
    ASSERT_TRUE(Start(port));
    struct Viewer {
        const char* from;
        SubStreamCall applied;  // channel = index; the first profile from its half
    };
    const Viewer viewers[] = {
        {kLocalPhone, SubStreamCall{0, 1, 0, 13, 5, 420, 50}},
        {kRemotePhone, SubStreamCall{1, 1, 0, 10, 5, 130, 40}},
        {kLocalPhone, SubStreamCall{2, 1, 0, 13, 5, 420, 50}},
    };
    constexpr int32_t kPhones = 3;
    std::unique_ptr<Phone> phones[kPhones];
    for (int32_t i = 0; i < kPhones; ++i) {
        phones[i] = PhoneFrom(viewers[i].from, port);
        ASSERT_TRUE(phones[i]);
    }
    uint64_t answered[kPhones] = {};
    std::vector<std::thread> openers;
    for (int32_t i = 0; i < kPhones; ++i) {
        openers.emplace_back([&, i] {
            EXPECT_TRUE(Watch(*phones[i], i).has_value());
            answered[i] = platform::MonotonicMs();
        });
    }
    for (std::thread& opener : openers) opener.join();
    const auto [first, last] = std::minmax_element(answered, answered + kPhones);
    // Two cycles of at least 40 ms lie between the first accept and the
    // last; half of that leaves room for the sessions' own answer times.
    EXPECT_GE(*last - *first, 40u);
    for (int32_t i = 0; i < kPhones; ++i) {
        ASSERT_TRUE(Viewers(i, 1));
        EXPECT_EQ(SubStreamCallsFor(i).front(), viewers[i].applied) << i;
    }
    Destroy();
}

// Fifty phones that connect within the same 50 ms, as after a restart of
// the recorder or its network, are answered a cycle apart (one accept per
// cycle, and the cycle's two pauses of 20 ms after each), and every one of
// them within 3 s: the others wait in the backlog for their turn, none loses
// its connection attempt to a full queue and tries again a second later.
TEST_F(ServingTest, PhonesThatConnectTogetherWaitForTheirCycle) {
    const uint16_t port = FreePort();
    ASSERT_TRUE(Start(port));
    constexpr int32_t kPhones = 50;
    constexpr uint64_t kPatienceMs = 3000;
    std::atomic<bool> go{false};
    std::atomic<int32_t> refused{0};
    uint64_t answered[kPhones] = {};
    uint64_t begun = 0;
    std::vector<std::thread> phones;
    for (int32_t i = 0; i < kPhones; ++i) {
        phones.emplace_back([&, i] {
            while (!go.load()) platform::SleepMs(1);
            platform::SleepMs(static_cast<uint32_t>(i));  // 50 connects within 50 ms
            auto phone = PhoneFrom(kLocalPhone, port);
            if (!phone) {
                ++refused;
                return;
            }
            platform::SocketSetReceiveTimeout(phone->socket(), static_cast<uint32_t>(kPatienceMs));
            if (LogIn(*phone).has_value()) answered[i] = platform::MonotonicMs();
        });
    }
    begun = platform::MonotonicMs();
    go = true;
    for (std::thread& phone : phones) phone.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(GetServerState(), 1);
    std::sort(answered, answered + kPhones);
    ASSERT_GT(answered[0], 0u) << "a phone got no answer";
    const uint64_t span = answered[kPhones - 1] - answered[0];
    const uint64_t last = answered[kPhones - 1] - begun;
    std::printf("%d phones answered over %llu ms, the last %llu ms after the first connect\n",
                kPhones, static_cast<unsigned long long>(span), static_cast<unsigned long long>(last));
    EXPECT_LE(last, kPatienceMs);
    // 49 gaps of 40 ms; a late answer to the first phone may eat into one.
    EXPECT_GE(span, (kPhones - 1) * 40u - 20u);
    Destroy();
}

// A wait on the listening socket that fails stops the whole server: the
// watching phone is let go, and nothing serves until the next start.
TEST_F(ServingTest, AFailedWaitStopsServing) {
    const uint16_t port = FreePort();
    ASSERT_TRUE(Start(port));
    auto viewer = PhoneFrom(kRemotePhone, port);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(Watch(*viewer, 1).has_value());
    ASSERT_TRUE(Viewers(1, 1));
    platform::SocketWaitFailsOnPort(port);
    EXPECT_TRUE(WaitFor([] { return GetServerState() == 0; }));
    EXPECT_TRUE(viewer->WaitClosed());
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
    platform::SocketWaitFailsOnPort(0);
    EXPECT_EQ(PhoneFrom(kLocalPhone, port), nullptr);
    EXPECT_EQ(GetServerState(), 0);
    Destroy();
}

// A port that some socket still holds is waited for as long as the library
// is meant to serve, and a Destroy ends the wait at once; a port with no low
// 16 bits, which must not become a random port, ends the listener.
TEST_F(ServingTest, NoServingWithoutItsPort) {
    const uint16_t port = FreePort();
    const platform::Socket holder = platform::SocketOpenStream();
    ASSERT_TRUE(platform::SocketBind(holder, 0, port));
    ASSERT_TRUE(platform::SocketListen(holder, 5));
    struct Case {
        uint32_t configured;
        bool waits;
    };
    for (const Case c : {Case{port, true}, Case{65536u, false}}) {
        SCOPED_TRACE(c.configured);
        Configure(c.configured);
        ASSERT_EQ(InitMobileDll(), 0);
        started_ = true;
        if (c.waits) {
            platform::SleepMs(1500);  // past the first retries
            EXPECT_EQ(ThreadsBesideSenders(), 1);
        } else {
            EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
        }
        EXPECT_EQ(GetServerState(), 0);
        Destroy();
    }
    platform::SocketClose(holder);
}

// The port is served as soon as the socket that held it is gone, the phones
// of the last run winding down, say.
TEST_F(ServingTest, AHeldPortIsServedOnceFreed) {
    const uint16_t port = FreePort();
    const platform::Socket holder = platform::SocketOpenStream();
    ASSERT_TRUE(platform::SocketBind(holder, 0, port));
    ASSERT_TRUE(platform::SocketListen(holder, 5));
    Configure(port);
    ASSERT_EQ(InitMobileDll(), 0);
    started_ = true;
    for (int i = 0; i < 6; ++i) {
        platform::SleepMs(500);
        EXPECT_EQ(GetServerState(), 0) << i;
    }
    platform::SocketClose(holder);
    const uint64_t freed = platform::MonotonicMs();
    ASSERT_TRUE(WaitFor([] { return GetServerState() == 1; }));
    std::printf("served %llu ms after the port was freed\n",
                static_cast<unsigned long long>(platform::MonotonicMs() - freed));
    auto login = PhoneFrom(kLocalPhone, port);
    ASSERT_TRUE(login);
    EXPECT_TRUE(LogIn(*login).has_value());
    Destroy();
}

// A second InitMobileDll with no Destroy between is refused and touches
// nothing: the phone that watches keeps its stream, and the listener serves
// on.
TEST_F(ServingTest, ASecondInitChangesNothing) {
    const uint16_t port = FreePort();
    ASSERT_TRUE(Start(port));
    auto viewer = PhoneFrom(kRemotePhone, port);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(Watch(*viewer, 1).has_value());
    ASSERT_TRUE(Viewers(1, 1));
    ASSERT_TRUE(PushUntilReceived(*viewer, 1, Picture(900, 1)));

    EXPECT_EQ(InitMobileDll(), MOBILE_INIT_ALREADY_STARTED);
    EXPECT_EQ(GetServerState(), 1);
    EXPECT_EQ(GetChannelState(1), 1);
    // Frames of the first picture may still be on their way.
    const std::vector<uint8_t> next = Picture(700, 2);
    std::atomic<bool> seen{false};
    std::thread host([&] {
        for (int i = 0; i < 300 && !seen.load(); ++i) {
            MobilePutSubFrame(1, next.data(), static_cast<uint32_t>(next.size()), 0);
            platform::SleepMs(10);
        }
    });
    bool matched = false;
    for (int i = 0; i < 300 && !matched && viewer->ReceiveFrame() == Received::kFrame; ++i) {
        const FrameAssembler& frame = viewer->frame();
        matched = frame.length == kFrameHeaderSize + next.size() &&
                  std::equal(next.begin(), next.end(), frame.image + kFrameHeaderSize);
    }
    seen = true;
    host.join();
    EXPECT_TRUE(matched) << "the stream stopped";
    EXPECT_TRUE(Viewers(1, 1));
    auto login = PhoneFrom(kLocalPhone, port);
    ASSERT_TRUE(login);
    EXPECT_TRUE(LogIn(*login).has_value());
    Destroy();
}

// A stop that comes while the listener still sets up holds: it never serves.
TEST_F(ServingTest, DestroyRightAfterInitLeavesNoListener) {
    Configure(FreePort());
    ASSERT_EQ(InitMobileDll(), 0);
    started_ = true;
    Destroy();
    EXPECT_EQ(GetServerState(), 0);
}

// Phones that hold their session in a receive or a send: one that never sends
// its opening request, one that never reads its frames, one that sends half
// a command.
TEST_F(ServingTest, DestroyCutsSilentPhonesShort) {
    const uint16_t port = FreePort();
    ASSERT_TRUE(Start(port));
    auto mute = PhoneFrom(kLocalPhone, port);
    auto deaf = PhoneFrom(kRemotePhone, port, 2048);
    auto halfway = PhoneFrom(kLocalPhone, port);
    ASSERT_TRUE(mute && deaf && halfway);
    ASSERT_TRUE(Watch(*deaf, 2).has_value());
    ASSERT_TRUE(Viewers(2, 1));
    ASSERT_TRUE(Watch(*halfway, 3).has_value());
    ASSERT_TRUE(Viewers(3, 1));
    CommandBuffer command = {};
    BuildStreamCommand(command, kGetRateCode, 3, 0);
    ASSERT_TRUE(halfway->SendBytes(command, kStreamCommandSize / 2));
    // Far more than the deaf phone's buffers hold: its session is left in a
    // send that the phone never takes.
    const std::vector<uint8_t> data = Picture(40000, 9);
    for (int i = 0; i < 60; ++i) {
        MobilePutSubFrame(2, data.data(), static_cast<uint32_t>(data.size()), 0);
        platform::SleepMs(5);
    }
    Destroy();
}

}  // namespace

// A host that takes the library down and starts it again serves on the same
// port at once, although the connections it served last time may still be
// winding down in the system.
TEST_F(ServingTest, RestartServesAgainOnTheSamePort) {
    const uint16_t port = FreePort();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Start(port));
        auto login = PhoneFrom(kLocalPhone, port);
        ASSERT_TRUE(login);
        ASSERT_TRUE(LogIn(*login).has_value());
        EXPECT_TRUE(login->WaitClosed());  // the library closed first
        auto viewer = PhoneFrom(kRemotePhone, port);
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(Watch(*viewer, 1).has_value());
        ASSERT_TRUE(Viewers(1, 1));
        Destroy();
    }
}
