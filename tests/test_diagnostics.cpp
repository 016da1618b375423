// The log lines and channel counters as a host sees them: through the
// exports, with phones on real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mobilestream.h"
#include "opening/phone_protocol.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

using loopback::Phone;
using loopback::Received;

constexpr int32_t kChannels = 2;
constexpr char kSuperUserKey[] = "Orvalle\\SuperUser";
// Past the session's 5 s send time-out, with room for a loaded machine: a
// hang guard, not a speed target.
constexpr uint32_t kGuardMs = 15000;

struct Line {
    int32_t level;
    std::string text;
    uint64_t atMs;  // when it reached the host
};

std::mutex linesLock;
std::vector<Line> lines;
// Taken by the log procedure around its work, as a host's window lock is.
std::mutex hostLock;

void MOBILE_CALL Collect(int32_t level, const char* text) {
    std::lock_guard<std::mutex> host(hostLock);
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back({level, text, platform::MonotonicMs()});
}

int32_t MOBILE_CALL CountKeyFrameRequest(int32_t, int32_t) { return 0; }

std::vector<Line> Lines() {
    std::lock_guard<std::mutex> hold(linesLock);
    return lines;
}

std::vector<Line> LinesWith(const std::string& fragment) {
    std::vector<Line> found;
    for (const Line& line : Lines()) {
        if (line.text.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
}

bool WaitForLine(const std::string& fragment, uint32_t boundMs = loopback::kWaitMs) {
    return WaitFor([&] { return !LinesWith(fragment).empty(); }, boundMs);
}

std::string Dump() {
    std::string all;
    for (const Line& line : Lines()) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
}

uint32_t Viewers(int32_t channel) {
    uint32_t viewers = 0;
    return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 ? viewers
                                                                                  : ~0u;
}

MobileChannelStats Stats(int32_t channel) {
    MobileChannelStats stats{};
    EXPECT_EQ(Mobile_GetChannelStats(channel, &stats, sizeof(stats)), 0);
    return stats;
}

// One 112-byte record of the host's user file.
std::string UserRecord(const std::string& name, const std::string& password) {
    std::string record(112, '\0');
    name.copy(record.data(), name.size());
    password.copy(record.data() + 32, password.size());
    record[68] = record[69] = record[70] = 1;
    return record;
}

// A host encoder pushing frames on every channel at a fixed period, a key
// frame every tenth, counting its calls per channel.
class Host {
public:
    Host(uint32_t frameBytes, uint32_t periodMs) : data_(frameBytes, 0x5A) {
        thread_ = std::thread([this, periodMs] {
            for (uint32_t n = 0; !stop_.load(); ++n) {
                for (int32_t ch = 0; ch < kChannels; ++ch) {
                    MobilePutSubFrame(ch, data_.data(), static_cast<uint32_t>(data_.size()),
                                      n % 10 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
                    puts_[ch].fetch_add(1);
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
    uint64_t puts(int32_t channel) const { return puts_[channel].load(); }

private:
    std::vector<uint8_t> data_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> puts_[kChannels] = {};
    std::thread thread_;
};

class DiagnosticsTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        platform::RegistrySetString(kSuperUserKey, "UserName", "Admin");
        platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret");
        WriteFile("User/User.she", UserRecord("bob", "pw-of-bob"));
        SetChannelCount(kChannels);
        Mobile_SetMakeIFrameEx(CountKeyFrameRequest);
        Mobile_SetLogProc(Collect, MOBILE_LOG_DEBUG);
    }

    void TearDown() override {
        if (started_) {
            EXPECT_EQ(DestroyMobileDll(), 0);
            EXPECT_EQ(ThreadsBesideSenders(), 0);
        }
        Mobile_SetLogProc(nullptr, MOBILE_LOG_OFF);
        Mobile_SetMakeIFrameEx(nullptr);
        platform::RegistryDeleteKey(kSuperUserKey);
        TempDirTest::TearDown();
    }

    void Serve() {
        port_ = ServeOnFreePort();
        started_ = port_ != 0;
        ASSERT_TRUE(started_) << "not serving";
    }

    void WritePort(uint16_t port) {
        WriteFile("SysConfig/SysSet.ext",
                  "[Transfers Options]\r\nMobileStreamPort=" + std::to_string(port) + "\r\n");
    }

    std::unique_ptr<Phone> Connect(const char* from = "127.0.0.1", int32_t receiveBuffer = 0) {
        const platform::Socket socket = platform::SocketOpenStream();
        if (socket == platform::kInvalidSocket) return nullptr;
        auto phone = std::make_unique<Phone>(socket, true);
        if ((receiveBuffer > 0 && !platform::SocketSetReceiveBuffer(socket, receiveBuffer)) ||
            !platform::SocketBind(socket, loopback::Address(from), 0) ||
            !platform::SocketConnect(socket, loopback::Address("127.0.0.1"), port_)) {
            return nullptr;
        }
        return phone;
    }

    // A phone that opened the channel and has its first frame.
    std::unique_ptr<Phone> Watch(int32_t channel, const char* from = "127.0.0.1",
                                 int32_t receiveBuffer = 0) {
        auto phone = Connect(from, receiveBuffer);
        uint8_t raw[kOpenReplySize];
        if (!phone || !phone->SendOpen(channel) || !phone->ReceiveOpenReply(raw) ||
            !phone->SendStart() || phone->ReceiveFrame() != Received::kFrame) {
            return nullptr;
        }
        return phone;
    }

    // "127.0.0.1:port" of the phone's own end, as the library sees it.
    static std::string PeerOf(const Phone& phone, const char* from = "127.0.0.1") {
        return std::string(from) + ":" + std::to_string(platform::SocketLocalPort(phone.socket()));
    }

    uint16_t port_ = 0;
    bool started_ = false;
};

// Every opening a phone can make gets one line, with the phone's address and
// port, the user name escaped, and never a password.
TEST_F(DiagnosticsTest, LoginsAndRefusedOpensGiveALineEach) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    Host host(1000, 20);
    enum class Act { kLogin, kOpen };
    struct Case {
        Act act;
        std::string user;
        std::string password;
        int32_t channel;
        int32_t level;
        std::string line;  // followed by " from <address>:<port>" or ": ..."
    };
    const std::string phoneTag = "_PhoneLogin_Prefix_201111181758_";
    // clang-format off
    const Case cases[] = {
        {Act::kLogin, "bob", "wrong-pw-1", 0, MOBILE_LOG_WARNING,
         "login wrong password: user \"bob\" from "},
        {Act::kLogin, "nobody", "wrong-pw-2", 0, MOBILE_LOG_WARNING,
         "login unknown user: user \"nobody\" from "},
        {Act::kLogin, "bob", "pw-of-bob", 0, MOBILE_LOG_INFO, "login accepted: user \"bob\" from "},
        {Act::kLogin, "Admin", "Top-Secret", 0, MOBILE_LOG_INFO,
         "login accepted: user \"Admin\" from "},
        {Act::kLogin, "\x01\"ev\\il\xff\r\n", "wrong-pw-3", 0, MOBILE_LOG_WARNING,
         "login unknown user: user \"\\x01\\\"ev\\\\il\\xFF\\x0D\\x0A\" from "},
        {Act::kLogin, phoneTag + "bob", "wrong-pw-4", 0, MOBILE_LOG_WARNING,
         "login refused: user \"bob\" (phone form) from "},
        {Act::kLogin, std::string(60, 'n'), "wrong-pw-5", 0, MOBILE_LOG_WARNING,
         "login unknown user: user \"" + std::string(50, 'n') + "\" from "},
        {Act::kOpen, "", "", 7, MOBILE_LOG_WARNING, "open refused: channel 7 from "},
        {Act::kOpen, "", "", 1, MOBILE_LOG_WARNING, "open refused: channel 1 from "},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto phone = Connect();
        ASSERT_TRUE(phone);
        const std::string expected = c.line + PeerOf(*phone);
        switch (c.act) {
            case Act::kLogin: {
                LoginReplyBuffer reply;
                ASSERT_TRUE(phone->SendLogin(c.user, c.password));
                EXPECT_EQ(phone->ReceiveExactly(reply, kLoginReplySize), kLoginReplySize);
                break;
            }
            case Act::kOpen:
                ASSERT_TRUE(phone->SendOpen(c.channel));
                break;
        }
        EXPECT_TRUE(phone->WaitClosed()) << expected;
        ASSERT_TRUE(WaitForLine(expected)) << expected << "\n" << Dump();
        const std::vector<Line> found = LinesWith(expected);
        EXPECT_EQ(found.size(), 1u) << expected;
        EXPECT_EQ(found[0].level, c.level) << expected;
    }
    EXPECT_EQ(LinesWith("no StartRequest").size(), 1u);
    for (const Line& line : Lines()) {
        EXPECT_EQ(line.text.find("pw-"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("Top-Secret"), std::string::npos) << line.text;
        for (char ch : line.text) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << line.text;
    }
}

// An open whose StartRequest never comes: the line says what came instead,
// each case once.
TEST_F(DiagnosticsTest, OpenWithoutItsStartRequestSaysWhatCameInstead) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    enum class Then { kNothing, kClose, kShortMessage, kOtherCode };
    struct Case {
        Then then;
        std::string line;
    };
    // clang-format off
    const Case cases[] = {
        {Then::kNothing, "no StartRequest within 800 ms"},
        {Then::kClose, "the phone closed the connection instead of a StartRequest"},
        {Then::kShortMessage, "a message of 100 bytes instead of a StartRequest (256 or more)"},
        {Then::kOtherCode, "a message with code 167 instead of a StartRequest (8193)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto phone = Connect();
        ASSERT_TRUE(phone);
        const std::string expected = "open refused: channel 0 from " + PeerOf(*phone) + ": " + c.line;
        uint8_t reply[kOpenReplySize];
        ASSERT_TRUE(phone->SendOpen(0)) << c.line;
        ASSERT_TRUE(phone->ReceiveOpenReply(reply)) << c.line;
        switch (c.then) {
            case Then::kNothing: break;
            case Then::kClose: phone->Close(); break;
            case Then::kShortMessage: {
                const std::vector<uint8_t> bytes(100, 0);
                ASSERT_TRUE(phone->SendBytes(bytes.data(), 100));
                break;
            }
            case Then::kOtherCode: ASSERT_TRUE(phone->SendLogin("bob", "pw-of-bob")); break;
        }
        ASSERT_TRUE(WaitForLine(expected)) << expected << "\n" << Dump();
        EXPECT_EQ(LinesWith(expected).size(), 1u) << Dump();
        EXPECT_EQ(LinesWith(expected)[0].level, MOBILE_LOG_WARNING);
    }
    EXPECT_EQ(LinesWith("open refused").size(), 4u) << Dump();
}

// Init, the listener's port and Destroy with its drain time; the delivery
// thread is gone when DestroyMobileDll returns.
TEST_F(DiagnosticsTest, StartAndStopAreLogged) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_TRUE(WaitForLine("listener: serving on port " + std::to_string(port_)));
    EXPECT_EQ(LinesWith("InitMobileDll: 2 channels").size(), 1u) << Dump();
    EXPECT_EQ(DestroyMobileDll(), 0);
    started_ = false;
    EXPECT_EQ(ThreadsBesideSenders(), 0);
    const std::vector<Line> last = LinesWith("DestroyMobileDll: stopped, drain took ");
    ASSERT_EQ(last.size(), 1u) << Dump();
    EXPECT_EQ(last[0].level, MOBILE_LOG_INFO);
    EXPECT_EQ(Lines().back().text, last[0].text) << "the drain's line comes last";
}

// A port held by another socket: the error line names it and the system's
// reason, the library does not serve and retries; once the port is free it
// serves there and says after how many retries.
TEST_F(DiagnosticsTest, PortInUseGivesAnErrorNamingThePort) {
    const platform::Socket holder = platform::SocketOpenStream();
    ASSERT_NE(holder, platform::kInvalidSocket);
    uint16_t port = 0;
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
        port = loopback::FreeServerPort();
        if (port != 0 && !platform::SocketBind(holder, 0, port)) port = 0;
    }
    ASSERT_NE(port, 0);
    ASSERT_TRUE(platform::SocketListen(holder, 1));
    WritePort(port);
    ASSERT_EQ(InitMobileDll(), 0);
    started_ = true;
    const std::string at = "port " + std::to_string(port);
    const std::string expected = "listener: cannot listen on " + at + ": ";
    ASSERT_TRUE(WaitForLine(expected)) << Dump();
    const Line line = LinesWith(expected)[0];
    EXPECT_EQ(line.level, MOBILE_LOG_ERROR);
    EXPECT_NE(line.text.find("; retrying every 1000 ms"), std::string::npos) << line.text;
    EXPECT_GT(line.text.size(), expected.size() + 30) << "with the system's reason";
    std::printf("%s\n", line.text.c_str());
    ASSERT_TRUE(WaitForLine("listener: " + at + " still in use, retry 1")) << Dump();
    EXPECT_EQ(GetServerState(), 0);
    EXPECT_EQ(LinesWith(expected).size(), 1u) << "one error line, then debug lines";

    platform::SocketClose(holder);
    ASSERT_TRUE(WaitForLine("listener: serving on " + at)) << Dump();
    EXPECT_EQ(LinesWith("listener: " + at + " free after ").size(), 1u) << Dump();
}

// The listener's wait fails: the error line gives the failure's own words
// and number, and serving stops.
TEST_F(DiagnosticsTest, AFailedWaitGivesItsReason) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_TRUE(WaitForLine("listener: serving on port " + std::to_string(port_)));
    platform::SocketWaitFailsOnPort(port_);
    const std::string expected = "listener: waiting for phones failed: ";
    ASSERT_TRUE(WaitForLine(expected)) << Dump();
    platform::SocketWaitFailsOnPort(0);
    const Line line = LinesWith(expected)[0];
    EXPECT_EQ(line.level, MOBILE_LOG_ERROR);
    const std::string reason = line.text.substr(expected.size());
    EXPECT_NE(reason.find("); not serving"), std::string::npos) << line.text;
    EXPECT_EQ(reason.find("(0)"), std::string::npos) << "a failure of its own: " << line.text;
    std::printf("%s\n", line.text.c_str());
    EXPECT_TRUE(WaitFor([] { return GetServerState() == 0; }));
}

// A phone that stops reading is detached after the send time-out: one
// no-progress line, and the channel's count of such detaches.
TEST_F(DiagnosticsTest, PhoneThatStopsReadingGivesANoProgressLineAndACount) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    Host host(16000, 20);
    auto stalled = Watch(0, "127.0.0.1", 4096);
    ASSERT_TRUE(stalled);
    const std::string expected = "session end: channel 0, phone " + PeerOf(*stalled) +
                                 ": no progress for 5 s";
    EXPECT_EQ(Stats(0).viewersDetached, 0u);
    ASSERT_TRUE(WaitFor([] { return Viewers(0) == 0; }, kGuardMs)) << "never detached";
    ASSERT_TRUE(WaitForLine(expected)) << Dump();
    EXPECT_EQ(LinesWith(expected)[0].level, MOBILE_LOG_WARNING);
    EXPECT_EQ(Stats(0).viewersDetached, 1u);
    EXPECT_EQ(Stats(1).viewersDetached, 0u);
}

// What one viewer was sent is what its phone received, frame for frame and
// byte for byte; every frame the host handed over is stored, dropped
// unwatched or refused.
TEST_F(DiagnosticsTest, SentCountersMatchWhatThePhoneReceived) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    {
        const MobileChannelStats idle = Stats(0);
        EXPECT_EQ(idle.framesSent + idle.framesStored + idle.framesDropped, 0u);
        EXPECT_EQ(idle.level, -1);
        EXPECT_EQ(idle.streamRate, 0u);
    }
    Host host(3000, 20);
    auto phone = Watch(0);
    ASSERT_TRUE(phone);
    uint64_t frames = 1;
    for (; frames < 40; ++frames) ASSERT_EQ(phone->ReceiveFrame(), Received::kFrame);
    const MobileChannelStats watched = Stats(0);
    EXPECT_GE(watched.level, 5) << "a local viewer's row";
    EXPECT_GT(watched.streamRate, 0u);
    EXPECT_GE(watched.keyFrameRequests, 1u) << "the attach asks for one";
    host.Stop();
    // Once the session has sent the last stored frames, the phone takes
    // what is still on its way.
    uint64_t before = ~0ull;
    ASSERT_TRUE(WaitFor(
        [&] {
            const uint64_t now = Stats(0).framesSent;
            const bool still = now == before;
            before = now;
            if (!still) platform::SleepMs(300);
            return still;
        },
        kGuardMs));
    while (frames < Stats(0).framesSent && phone->ReceiveFrame() == Received::kFrame) ++frames;
    const MobileChannelStats sent = Stats(0);
    EXPECT_EQ(sent.framesSent, frames);
    // The phone's bytes began with the open request's reply.
    EXPECT_EQ(sent.bytesSent, phone->bytesReceived() - kOpenReplySize);
    EXPECT_EQ(sent.framesStored + sent.framesDropped + sent.framesRefused, host.puts(0));
    EXPECT_GE(sent.framesStored, sent.framesSent);
    const MobileChannelStats unwatched = Stats(1);
    EXPECT_EQ(unwatched.framesDropped, host.puts(1));
    EXPECT_EQ(unwatched.framesSent + unwatched.framesStored + unwatched.bytesSent, 0u);

    // The next frame's send finds the phone gone.
    Host again(1000, 20);
    phone.reset();
    ASSERT_TRUE(WaitFor([] { return Stats(0).level == -1; }, kGuardMs)) << "back to no row";
    EXPECT_EQ(Stats(0).streamRate, 0u);
}

// The viewers now, by origin, and the profile row and stream rate the
// channel's first viewer brought in force: a local phone's rows are 5 to 9,
// a remote one's 0 to 4, both at the idle level 1 to begin with.
TEST_F(DiagnosticsTest, ViewersAndLevelFollowThePhones) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    Host host(1000, 20);
    auto local = Watch(0, "127.0.0.1");
    ASSERT_TRUE(local);
    auto remote = Watch(1, "127.1.0.1");
    ASSERT_TRUE(remote);
    auto second = Watch(1, "127.0.0.1");
    ASSERT_TRUE(second);
    struct Case {
        int32_t channel;
        uint32_t local;
        uint32_t remote;
        int32_t level;
        uint32_t streamRate;
    };
    const Case cases[] = {{0, 1, 0, 6, 13}, {1, 1, 1, 1, 10}};
    for (const Case& c : cases) {
        const MobileChannelStats stats = Stats(c.channel);
        EXPECT_EQ(stats.viewersLocal, c.local) << c.channel;
        EXPECT_EQ(stats.viewersRemote, c.remote) << c.channel;
        EXPECT_EQ(stats.level, c.level) << c.channel;
        EXPECT_EQ(stats.streamRate, c.streamRate) << c.channel;
    }
    EXPECT_TRUE(WaitForLine("rate: channel 0 at local level 1 (profile row 6, 13 fps)")) << Dump();
    EXPECT_TRUE(WaitForLine("rate: channel 1 at remote level 1 (profile row 1, 10 fps)")) << Dump();
    remote.reset();
    ASSERT_TRUE(WaitFor([] { return Stats(1).viewersRemote == 0; }, kGuardMs));
    EXPECT_EQ(Stats(1).viewersLocal, 1u);
    local.reset();
    second.reset();
    ASSERT_TRUE(WaitFor([] { return Stats(0).level == -1 && Stats(1).level == -1; }, kGuardMs));
    for (int32_t ch : {0, 1}) {
        EXPECT_EQ(Stats(ch).viewersLocal + Stats(ch).viewersRemote, 0u) << ch;
        EXPECT_EQ(Stats(ch).streamRate, 0u) << ch;
    }
    EXPECT_TRUE(WaitForLine("rate: channel 1 unwatched, level 1"));
}

// 300 phones with wrong passwords, a little faster than the listener takes
// them: every verdict has its line or is counted in a summary, and no more
// than the budget of lines per second reaches the host.
TEST_F(DiagnosticsTest, FloodOfThreeHundredLoginsMakesBoundedLines) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    constexpr int kPhones = 300;
    constexpr uint32_t kPaceMs = 25;
    constexpr uint32_t kPatienceMs = 3000;
    std::atomic<int> replies{0};
    std::vector<std::thread> phones;
    const uint64_t begun = platform::MonotonicMs();
    for (int i = 0; i < kPhones; ++i) {
        phones.emplace_back([&, i] {
            const uint64_t at = begun + static_cast<uint64_t>(i) * kPaceMs;
            while (platform::MonotonicMs() < at) platform::SleepMs(1);
            auto phone = Connect();
            if (!phone) return;
            platform::SocketSetReceiveTimeout(phone->socket(), kPatienceMs);
            LoginReplyBuffer reply;
            if (phone->SendLogin("intruder" + std::to_string(i), "guess") &&
                phone->ReceiveExactly(reply, kLoginReplySize) == kLoginReplySize) {
                ++replies;
            }
        });
    }
    for (std::thread& phone : phones) phone.join();
    // Sessions of phones that gave up may still be reading; then the last
    // second's summary.
    ASSERT_TRUE(WaitFor([] { return ThreadsBesideSenders() <= 2; }, kGuardMs));
    platform::SleepMs(1200);
    const uint64_t seconds = (platform::MonotonicMs() - begun) / 1000 + 1;

    uint32_t loginLines = 0;
    uint32_t held = 0;
    std::vector<uint64_t> loginTimes;
    const std::vector<Line> all = Lines();
    for (const Line& line : all) {
        if (line.text.rfind("login unknown user: user \"intruder", 0) == 0) {
            ++loginLines;
            loginTimes.push_back(line.atMs);
        }
        const size_t at = line.text.find(" login lines held back");
        if (line.text.rfind("log: ", 0) == 0 && at != std::string::npos) {
            held += static_cast<uint32_t>(std::stoul(line.text.substr(5, at - 5)));
        }
    }
    std::printf("300 logins: %d replies, %u login lines, %u held back, %zu lines in all over "
                "%llu s\n",
                replies.load(), loginLines, held, all.size(),
                static_cast<unsigned long long>(seconds));
    EXPECT_GE(loginLines + held, static_cast<uint32_t>(replies.load()));
    EXPECT_LE(loginLines + held, static_cast<uint32_t>(kPhones));
    EXPECT_LE(loginLines, 20u * (seconds + 1));
    // On a machine slow enough that the listener took fewer logins a second
    // than the budget, nothing had to be held back.
    if (static_cast<uint64_t>(replies.load()) > 20u * (seconds + 1)) {
        EXPECT_GT(held, 0u) << "more logins than the budget reached the host";
    }
    // Any second of delivery spans at most two of the limit's windows.
    for (size_t i = 0; i < loginTimes.size(); ++i) {
        size_t inSecond = 0;
        for (size_t j = i; j < loginTimes.size() && loginTimes[j] < loginTimes[i] + 1000; ++j) {
            ++inSecond;
        }
        ASSERT_LE(inSecond, 2u * 20u) << "from line " << i;
    }
    // The logins, the openings of phones that gave up, and a few of the library's own.
    EXPECT_LE(all.size(), 2u * 21u * (seconds + 1) + 10u);
    EXPECT_TRUE(LinesWith("lines lost").empty()) << "the budget keeps the queue from filling";
}

// The host's log procedure takes the host's own lock; a host thread holding
// that lock calls the exports, DestroyMobileDll included. None of them waits
// for the procedure.
TEST_F(DiagnosticsTest, HostProcedureTakingTheHostsLockNeverDeadlocks) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::atomic<bool> stop{false};
    std::thread phones([&] {
        for (int i = 0; !stop.load() && i < 200; ++i) {
            auto phone = Connect();
            if (phone && phone->SendLogin("bob", "no")) phone->WaitClosed();
        }
    });
    std::atomic<int> phase{0};
    std::thread watchdog([&] {
        for (uint32_t waited = 0; phase.load() < 2; waited += 10) {
            if (waited > kGuardMs) {
                std::fprintf(stderr, "deadlocked in phase %d\n", phase.load());
                std::abort();
            }
            platform::SleepMs(10);
        }
    });
    const std::vector<uint8_t> frame(500, 1);
    uint32_t calls = 0;
    {
        std::lock_guard<std::mutex> host(hostLock);
        const uint64_t begun = platform::MonotonicMs();
        while (platform::MonotonicMs() - begun < 1500) {
            MobileChannelStats stats;
            uint32_t viewers = 0;
            EXPECT_EQ(Mobile_GetChannelStats(0, &stats, sizeof(stats)), 0);
            Mobile_GetMobileConnect(0, &viewers);
            Mobile_SetLogProc(Collect, MOBILE_LOG_DEBUG);
            MobilePutSubFrame(0, frame.data(), static_cast<uint32_t>(frame.size()), 0);
            GetServerState();
            ++calls;
        }
    }
    phase = 1;
    ASSERT_TRUE(WaitForLine("login wrong password: user \"bob\"")) << "delivered once free";
    {
        std::lock_guard<std::mutex> host(hostLock);
        stop = true;
        phones.join();
        EXPECT_EQ(DestroyMobileDll(), 0);
        started_ = false;
    }
    phase = 2;
    watchdog.join();
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
}

// Mobile_GetChannelStats fills no more than the caller's size, says how much
// it filled, and refuses what it cannot fill.
TEST_F(DiagnosticsTest, ChannelStatsFillOnlyWhatFits) {
    struct Case {
        int32_t channel;
        bool stats;
        uint32_t size;
        int32_t result;
        uint32_t filled;
    };
    // clang-format off
    const Case cases[] = {
        {0,  true,  sizeof(MobileChannelStats), 0, sizeof(MobileChannelStats)},
        {35, true,  1000,                       0, sizeof(MobileChannelStats)},
        {0,  true,  4,                          0, 4},
        {0,  true,  12,                         0, 12},
        {0,  true,  27,                         0, 27},
        {0,  true,  3,                         -1, 0},
        {0,  true,  0,                         -1, 0},
        {-1, true,  sizeof(MobileChannelStats), -1, 0},
        {36, true,  sizeof(MobileChannelStats), -1, 0},
        {0,  false, sizeof(MobileChannelStats), -1, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        unsigned char room[1000];
        std::memset(room, 0xAB, sizeof(room));
        auto* stats = reinterpret_cast<MobileChannelStats*>(room);
        EXPECT_EQ(Mobile_GetChannelStats(c.channel, c.stats ? stats : nullptr, c.size), c.result)
            << c.channel << " " << c.size;
        if (c.result == 0) {
            uint32_t filled = 0;
            std::memcpy(&filled, room, sizeof(filled));
            EXPECT_EQ(filled, c.filled);
        }
        if (c.result == 0 && c.filled == sizeof(MobileChannelStats)) {
            EXPECT_EQ(stats->level, -1) << "no row before the first InitMobileDll";
            EXPECT_EQ(stats->framesStored + stats->viewersLocal, 0u);
        }
        for (size_t i = c.filled; i < sizeof(room); ++i) {
            ASSERT_EQ(room[i], 0xAB) << "byte " << i << " of size " << c.size;
        }
    }
}

// The relay: a request queued, refused when the queue is full, a connect
// refused, and an endpoint that takes the registration and never answers.
TEST_F(DiagnosticsTest, RelayRequestsGiveALineForEachStep) {
    auto request = [](uint16_t port) {
        RelayRequest r{};
        std::snprintf(r.address, sizeof(r.address), "127.0.0.1");
        r.port = port;
        r.listedChannels = 1;
        r.channels[0] = 0;
        return r;
    };
    // Not serving yet: the queue keeps three.
    ASSERT_EQ(InitMobileDll(), 0);
    for (int i = 0; i < 4; ++i) {
        const RelayRequest r = request(static_cast<uint16_t>(9000 + i));
        EXPECT_EQ(Mobile_SetMobileRelayReq(&r), 0);
    }
    ASSERT_TRUE(WaitForLine("relay: request to 127.0.0.1:9003 refused: the queue is full"))
        << Dump();
    EXPECT_EQ(LinesWith("queued").size(), 3u);
    EXPECT_EQ(DestroyMobileDll(), 0);

    ASSERT_NO_FATAL_FAILURE(Serve());
    const uint16_t closed = loopback::FreeServerPort();
    ASSERT_NE(closed, 0);
    loopback::Listener silent;  // accepts at the system's level, never answers
    ASSERT_NE(silent.socket, platform::kInvalidSocket);
    const RelayRequest refused = request(closed);
    const RelayRequest unanswered = request(silent.port);
    EXPECT_EQ(Mobile_SetMobileRelayReq(&refused), 0);
    EXPECT_EQ(Mobile_SetMobileRelayReq(&unanswered), 0);
    const std::string refusedAt = "127.0.0.1:" + std::to_string(closed);
    const std::string silentAt = "127.0.0.1:" + std::to_string(silent.port);
    ASSERT_TRUE(WaitForLine("relay: channel 0, connect to " + refusedAt + " failed: ")) << Dump();
    ASSERT_TRUE(WaitForLine("relay: channel 0, registration sent to " + silentAt)) << Dump();
    ASSERT_TRUE(WaitForLine("relay: channel 0, no reply from " + silentAt + " within 3000 ms",
                            kGuardMs))
        << Dump();
    const Line refusal = LinesWith("connect to " + refusedAt).at(0);
    EXPECT_EQ(refusal.level, MOBILE_LOG_WARNING);
    // The connect's own failure, with its number: no code of 0 left behind
    // by a later call.
    EXPECT_EQ(refusal.text.back(), ')') << refusal.text;
    EXPECT_EQ(refusal.text.find("(0)"), std::string::npos) << refusal.text;
    std::printf("%s\n", refusal.text.c_str());
}

// A relay endpoint that answers: the session's start, and its end when the
// endpoint goes away, each in a line that names the endpoint.
TEST_F(DiagnosticsTest, RelaySessionStartAndEndAreLogged) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    Host host(1000, 20);
    loopback::Listener endpoint;
    ASSERT_NE(endpoint.socket, platform::kInvalidSocket);
    RelayRequest request{};
    std::snprintf(request.address, sizeof(request.address), "127.0.0.1");
    request.port = endpoint.port;
    request.listedChannels = 1;
    request.channels[0] = 1;
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    ASSERT_EQ(platform::SocketWaitReadable(endpoint.socket, loopback::kWaitMs),
              platform::WaitResult::kReadable);
    uint32_t from = 0;
    const platform::Socket accepted = platform::SocketAccept(endpoint.socket, &from);
    ASSERT_NE(accepted, platform::kInvalidSocket);
    {
        Phone relay(accepted, true);
        std::vector<uint8_t> registration(128);
        ASSERT_EQ(relay.ReceiveExactly(registration.data(), 128), 128u);
        const uint8_t reply[4] = {1, 0, 0, 0};
        ASSERT_TRUE(relay.SendBytes(reply, sizeof(reply)));
        // The worker takes one receive as the reply: the start comes after.
        platform::SleepMs(200);
        ASSERT_TRUE(relay.SendRelayStart());
        ASSERT_EQ(relay.ReceiveFrame(), Received::kFrame);
    }
    const std::string at = "127.0.0.1:" + std::to_string(endpoint.port);
    EXPECT_TRUE(WaitForLine("relay: channel 1, registration sent to " + at)) << Dump();
    EXPECT_TRUE(WaitForLine("relay: channel 1, session with " + at + " started")) << Dump();
    ASSERT_TRUE(WaitForLine("session end: channel 1, relay " + at + ": ", kGuardMs)) << Dump();
    EXPECT_EQ(LinesWith("session end: channel 1, relay " + at + ": the phone closed").size(), 1u)
        << Dump();
}

}  // namespace
