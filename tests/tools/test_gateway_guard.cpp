// The gateway against outsiders who try to spend it for everyone else:
// crowds of connections from many addresses, password guessing from many
// addresses and through a proxy, relay connections that hold every slot, and
// floods of lines for the log. The attackers are addresses of 127.0.0.0/8
// (127.0.0.2 ...), the user the gateway must go on serving is 127.0.0.200.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"

namespace {

using namespace gateway_test;

constexpr const char* kUser = "127.0.0.200";
// viewer:s3cret, the password the gateways here take with --auth.
const std::vector<std::string> kAuth = {"--auth", "viewer:s3cret"};

std::string Attacker(int i) { return "127.0.0." + std::to_string(2 + i); }

// A crowd of connections from many addresses that keeps its number: what
// the gateway closes is opened again at once, until the crowd stops. What
// each connection does depends on the mix and its index: it sends nothing,
// trickles a request a byte every 4 s, or (in kWebSockets) is a WebSocket of
// a tile without video or one of a live tile that reads all it gets.
class Crowd {
public:
    enum Mix { kSilent, kRequests, kWebSockets };
    Crowd(uint16_t port, int addresses, int each, Mix mix, const std::string& idleTile = "",
          const std::string& liveTile = "")
        : port_(port), mix_(mix), idleTile_(idleTile), liveTile_(liveTile) {
        for (int a = 0; a < addresses; ++a) {
            for (int i = 0; i < each; ++i) {
                members_.push_back({Attacker(a), mix == kSilent ? 0 : i % 4, -1, {}});
            }
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Crowd() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections opened so far, the first round included.
    int opened() const { return opened_; }
    bool filled() const { return filled_; }

private:
    struct Member {
        std::string from;
        int kind;
        int fd;
        Clock::time_point nextByte;
    };

    void Open(Member* m) {
        m->fd = ConnectFrom(m->from.c_str(), port_);
        if (m->fd < 0) return;
        ++opened_;
        if (mix_ == kWebSockets && m->kind >= 2) {
            SendText(m->fd, Upgrade("/stream/" + (m->kind == 2 ? idleTile_ : liveTile_), ""));
        } else if (m->kind >= 1) {
            SendText(m->fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        m->nextByte = Clock::now() + std::chrono::seconds(4);
    }

    void Run() {
        const auto end = Clock::now() + std::chrono::seconds(30);
        for (Member& m : members_) Open(&m);
        filled_ = true;
        std::vector<pollfd> polled;
        char scratch[65536];
        while (!stop_ && Clock::now() < end) {
            polled.clear();
            for (const Member& m : members_) polled.push_back({m.fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 20);
            const auto now = Clock::now();
            for (size_t i = 0; i < members_.size(); ++i) {
                Member& m = members_[i];
                bool gone = m.fd < 0;
                if (!gone && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    gone = ::recv(m.fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0;
                }
                if (!gone && m.kind == 1 && now >= m.nextByte) {
                    gone = !SendText(m.fd, "X");
                    m.nextByte = now + std::chrono::seconds(4);
                }
                if (gone) {
                    if (m.fd >= 0) ::close(m.fd);
                    Open(&m);
                }
            }
        }
        for (Member& m : members_) {
            if (m.fd >= 0) ::close(m.fd);
        }
    }

    const uint16_t port_;
    const Mix mix_;
    const std::string idleTile_, liveTile_;
    std::vector<Member> members_;
    std::atomic<int> opened_{0};
    std::atomic<bool> filled_{false}, stop_{false};
    std::thread thread_;
};

// A relay recorder that streams the frames round and round until stopped.
class LiveRelay {
public:
    LiveRelay(uint16_t relayPort, const std::vector<Frame>* frames)
        : recorder_("127.0.0.1", relayPort, 0), frames_(frames) {
        started_ = recorder_.Started();
        thread_ = std::thread([this] {
            for (int i = 0; started_ && !stop_; i = (i + 1) % static_cast<int>(frames_->size())) {
                if (!recorder_.Send(*frames_, i, i + 1)) break;
            }
        });
    }
    ~LiveRelay() {
        stop_ = true;
        thread_.join();
    }
    bool started() const { return started_; }

private:
    RelayRecorder recorder_;
    const std::vector<Frame>* frames_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The milliseconds an exchange took.
template <typename Exchange>
int64_t Timed(Exchange exchange) {
    const auto began = Clock::now();
    exchange();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
}

class GatewayGuardTest : public GatewayTest {
protected:
    // 20 addresses with 64 connections each against a gateway with a live
    // relay tile and one without video; the user's page, first video,
    // snapshot and metrics must each be answered within 2 s.
    void CrowdLeavesTheUserServed(bool auth) {
        const std::vector<Frame> frames = EncodeFrames();
        std::vector<std::string> args = {"--connect", DeadRecorder(), "--channels", "0"};
        if (auth) args.insert(args.end(), kAuth.begin(), kAuth.end());
        RelayGateway gateway(args);
        ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
        LiveRelay live(gateway.relay, &frames);
        ASSERT_TRUE(live.started());
        const std::string tile = "relay-127.0.0.1-0";
        const std::string credentials = auth ? kGood : std::string();
        ASSERT_TRUE(Within(3000, [&] {
            return TileStatus(gateway.http, tile, credentials).find("\"state\":\"live\"") !=
                   std::string::npos;
        })) << Tiles(gateway.http, credentials);

        Crowd crowd(gateway.http, 20, 64, auth ? Crowd::kRequests : Crowd::kWebSockets, "0", tile);
        ASSERT_TRUE(Within(10000, [&] { return crowd.filled(); }));
        // The crowd has been turned away or let in for a while.
        ASSERT_TRUE(Within(10000, [&] { return crowd.opened() >= 20 * 64 + 200; }))
            << crowd.opened();

        const auto get = [&](const std::string& path) {
            return RequestFrom(gateway.http, kUser,
                               "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials +
                                   "Connection: close\r\n\r\n",
                               2000);
        };
        std::string page, snapshot, metrics;
        bool video = false;
        const int64_t pageMs = Timed([&] { page = get("/"); });
        const int64_t videoMs = Timed([&] {
            StreamViewer viewer(gateway.http, tile, kUser, credentials);
            video = viewer.upgraded() && !viewer.NextBinary(2000).empty();
        });
        const int64_t snapshotMs = Timed([&] { snapshot = get("/snapshot/" + tile + ".jpg"); });
        const int64_t metricsMs = Timed([&] { metrics = get("/metrics"); });
        const int opened = crowd.opened();
        crowd.Stop();
        std::printf("%s: the crowd opened %d connections; page %lld ms, first video %lld ms, "
                    "snapshot %lld ms, metrics %lld ms\n",
                    auth ? "with --auth" : "without --auth", opened,
                    static_cast<long long>(pageMs), static_cast<long long>(videoMs),
                    static_cast<long long>(snapshotMs), static_cast<long long>(metricsMs));
        EXPECT_EQ(Status(page), 200) << page.substr(0, 200);
        EXPECT_TRUE(video);
        EXPECT_EQ(Status(snapshot), 200) << snapshot.substr(0, 200);
        EXPECT_EQ(Status(metrics), 200) << metrics.substr(0, 200);
        for (const int64_t ms : {pageMs, videoMs, snapshotMs, metricsMs}) EXPECT_LT(ms, 2000);
        // The crowd's own connections gave way to its newcomers and the user's.
        const size_t evicted = metrics.find("\ngateway_connections_evicted_total ");
        ASSERT_NE(evicted, std::string::npos) << metrics;
        EXPECT_GT(std::stoll(metrics.substr(evicted + 35)), 0) << metrics.substr(evicted, 60);
        EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
    }
};

TEST_F(GatewayGuardTest, ACrowdOfTwentyAddressesLeavesTheUserServed) {
    CrowdLeavesTheUserServed(false);
}

TEST_F(GatewayGuardTest, ACrowdOfTwentyAddressesLeavesTheUserServedWithAPassword) {
    CrowdLeavesTheUserServed(true);
}

// A request for / with these credentials ("user:password" in base64), on a
// connection of its own from the address; its status.
int LoginFrom(uint16_t port, const std::string& from, const std::string& credentials,
              const std::string& headers = "") {
    return Status(RequestFrom(port, from.c_str(),
                              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Authorization: Basic " +
                                  credentials + "\r\n" + headers + "\r\n"));
}

const std::string kRight = "dmlld2VyOnMzY3JldA==";  // viewer:s3cret
const std::string kWrong = "dmlld2VyOmd1ZXNz";      // viewer:guess

// 127.1.X.Y for the i-th of many guessers.
std::string Guesser(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

TEST_F(GatewayGuardTest, GuessesFromManyAddressesStayLimitedAndNoClientsCountIsForgotten) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth",
                            "viewer:s3cret", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    // The user logs in before the guessing starts; one guesser reaches its
    // own limit.
    ASSERT_EQ(LoginFrom(http, kUser, kRight), 200);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(LoginFrom(http, "127.0.0.3", kWrong), 401) << i;
    ASSERT_EQ(LoginFrom(http, "127.0.0.3", kWrong), 429);

    // More addresses than the gateway remembers clients, one guess each.
    constexpr int kGuessers = 4200;
    std::atomic<int> next{0}, answered{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i; (i = next++) < kGuessers;) {
                const int status = LoginFrom(http, Guesser(i), kWrong);
                (status == 401 ? answered : status == 429 ? refused : other)++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("%d guesses from as many addresses: %d checked (401), %d refused (429)\n",
                kGuessers, answered.load(), refused.load());
    EXPECT_EQ(other, 0);
    EXPECT_LE(answered, 100);
    EXPECT_EQ(answered + refused, kGuessers);
    // Nobody's count was forgotten; while the limit over all clients holds, a
    // client that has not logged in gets 429 for the right password too, one
    // that did gets in.
    EXPECT_EQ(LoginFrom(http, "127.0.0.3", kRight), 429);
    EXPECT_EQ(LoginFrom(http, "127.0.0.4", kRight), 429);
    EXPECT_EQ(LoginFrom(http, kUser, kRight), 200);
    EXPECT_NE(ReadAll("gateway.out").find("limit: wrong passwords from all clients"),
              std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayGuardTest, BehindATrustedProxyEachForwardedClientGuessesForItself) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth",
                            "viewer:s3cret", "--trust-proxy", "127.0.0.50", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string proxy = "127.0.0.50";
    const auto forwarded = [](const std::string& list) { return "X-Forwarded-For: " + list + "\r\n"; };
    // One user behind the proxy guesses; a direct client claims to be
    // another user to spend that one's guesses.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(LoginFrom(http, proxy, kWrong, forwarded("127.0.0.7")), 401) << i;
        ASSERT_EQ(LoginFrom(http, "127.0.0.60", kWrong, forwarded("127.0.0.8")), 401) << i;
    }
    const struct {
        const char* what;
        std::string from, headers, credentials;
        int status;
    } cases[] = {
        {"the guesser behind the proxy", proxy, forwarded("127.0.0.7"), kRight, 429},
        {"another user behind the proxy", proxy, forwarded("127.0.0.8"), kRight, 200},
        {"the proxy's own line, the last", proxy, forwarded("127.0.0.7, 127.0.0.9"), kRight, 200},
        {"the proxy's line in a header of its own", proxy,
         forwarded("127.0.0.7") + forwarded("127.0.0.10"), kRight, 200},
        {"the direct client, whatever it names", "127.0.0.60", forwarded("127.0.0.11"), kRight,
         429},
        {"the proxy without a forwarded address", proxy, "", kRight, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginFrom(http, c.from, c.credentials, c.headers), c.status) << c.what;
    }
    const std::string out = ReadAll("gateway.out");
    EXPECT_NE(out.find("access: 127.0.0.50:"), std::string::npos) << out;
    EXPECT_NE(out.find(" for 127.0.0.8 \"GET / HTTP/1.1\" 200"), std::string::npos) << out;
    EXPECT_NE(out.find("limit: client 127.0.0.7 "), std::string::npos) << out;
    EXPECT_NE(out.find("limit: client 127.0.0.60 "), std::string::npos) << out;
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayGuardTest, OneAddressCannotHoldEveryRelaySlot) {
    const std::vector<Frame> frames = EncodeFrames();
    RelayGateway gateway;
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    // Silent connections from one address, more than the endpoint has
    // slots, each opened again as soon as the endpoint closes it.
    Crowd silent(gateway.relay, 1, 70, Crowd::kSilent);
    ASSERT_TRUE(AwaitOutput("relay: refused 127.0.0.2:", 10000)) << ReadAll("gateway.out");
    // A recorder of its own address gets its share.
    RelayRecorder recorder("127.0.0.3", gateway.relay, 5);
    EXPECT_TRUE(recorder.Streams(frames, 10));
    EXPECT_TRUE(Within(3000, [&] {
        return TileStatus(gateway.http, "relay-127.0.0.3-5").find("\"frames\":10}") !=
               std::string::npos;
    })) << Tiles(gateway.http);
    silent.Stop();
    const std::string out = ReadAll("gateway.out");
    EXPECT_NE(out.find("beyond its share of 8"), std::string::npos) << out;
    EXPECT_EQ(out.find("refused 127.0.0.3:"), std::string::npos) << out;
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

// Lines of the kind in the gateway's output.
size_t LinesWith(const std::string& what) { return CountOf(ReadAll("gateway.out"), what); }

TEST_F(GatewayGuardTest, FloodsOfLinesOfEveryKindAreThrottledWithTheCountLeftOut) {
    RelayGateway gateway({"--relay-allow", "127.1.0.0/16", "--auth", "viewer:s3cret"});
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    const struct {
        const char* what;
        std::function<void()> flood;
        const char* line;
        const char* leftOut;
    } cases[] = {
        {"relay connections off the list",
         [&] {
             for (int i = 0; i < 2000; ++i) {
                 const int fd = ConnectFrom("127.0.0.5", gateway.relay);
                 if (fd >= 0) ::close(fd);
             }
         },
         "relay: refused 127.0.0.5:", "relay: "},
        {"wrong passwords from many clients",
         [&] {
             for (int i = 0; i < 300; ++i) LoginFrom(gateway.http, Guesser(i), kWrong);
         },
         "login: wrong password", "login: "},
        {"pipelined requests for nothing",
         [&] {
             const int fd = ConnectFrom("127.0.0.6", gateway.http);
             std::string requests;
             for (int i = 0; i < 5000; ++i) {
                 requests += "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kGood + "\r\n";
             }
             std::thread writer([&] { SendText(fd, requests); });
             char buffer[65536];
             size_t answers = 0;
             std::string tail;
             while (answers < 5000 && Readable(fd, 3000)) {
                 const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                 if (got <= 0) break;
                 tail.append(buffer, static_cast<size_t>(got));
                 answers += CountOf(tail, " 404 ");
                 tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0);
             }
             ::shutdown(fd, SHUT_RDWR);
             writer.join();
             ::close(fd);
         },
         "\"GET /nothing HTTP/1.1\" 404", "access: "},
    };
    for (const auto& c : cases) {
        c.flood();
        // The count of what was left out comes within a second or two.
        const std::string leftOut = c.leftOut;
        EXPECT_TRUE(Within(5000, [&] {
            const std::string out = ReadAll("gateway.out");
            size_t at = 0;
            while ((at = out.find(" left out of the log since ", at + 1)) != std::string::npos) {
                const size_t start = out.rfind('\n', at) + 1;
                if (out.compare(start + 25, leftOut.size(), leftOut) == 0) return true;
            }
            return false;
        })) << c.what << "\n" << ReadAll("gateway.out").substr(0, 3000);
        EXPECT_LT(LinesWith(c.line), 60u) << c.what;
    }
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

}  // namespace
