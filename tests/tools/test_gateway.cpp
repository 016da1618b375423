// The gateway as a process: against a scripted recorder that streams the
// host simulator's encoder output with the library's own packet cutter and
// then breaks its stream (a corrupt packet, a close in the middle of a
// frame), through its HTTP server's answers (404, 405, basic
// authentication), and with bad options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <regex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "buffering/frame_ring.h"
#include "engine/stream_commands.h"
#include "host_sim/frame_source.h"
#include "phone/frame_packer.h"
#include "session/phone_protocol.h"
#include "test_support.h"
#include "wire/byte_order.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
    std::vector<uint8_t> data;
    bool key;
};

// 40 frames, an IDR every 10.
std::vector<Frame> EncodeFrames() {
    std::string error;
    auto source = MakeEncoderSource(0, &error);
    EXPECT_TRUE(source != nullptr && source->Configure({352, 288, 25, 300, 10}, &error)) << error;
    std::vector<Frame> frames;
    for (int i = 0; i < 40 && source != nullptr; ++i) {
        EncodedFrame frame{};
        EXPECT_TRUE(source->Next(false, &frame));
        frames.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.length), frame.key});
    }
    return frames;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool Readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 1;
}

int ListenLoopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// How one viewing connection of the scripted recorder goes.
struct Conversation {
    int first, last;  // the frames sent, [first, last)
    enum End { kCorrupt, kCloseMidFrame, kHold } end;
};

// Serves the conversations in turn, each after the test lets it go.
class ScriptedRecorder {
public:
    ScriptedRecorder(const std::vector<Frame>* frames, std::vector<Conversation> script)
        : frames_(frames), script_(std::move(script)) {
        listener_ = ListenLoopback(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedRecorder() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released_ = static_cast<int>(script_.size());
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        ++released_;
        wake_.notify_all();
    }

private:
    void Serve() {
        for (size_t turn = 0; turn < script_.size(); ++turn) {
            if (!Readable(listener_, 20000)) return;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            Converse(fd, static_cast<int>(turn));
            ::close(fd);
        }
    }

    void Converse(int fd, int turn) {
        MessageBuffer request = {};
        if (!Readable(fd, 5000) || ::recv(fd, request, sizeof(request), 0) < 256 ||
            RequestCode(request) != kOpenCode) {
            return;
        }
        OpenFields open;
        ParseOpenRequest(request, &open);
        MessageBuffer reply = {};
        SendAll(fd, reply, BuildOpenReply(reply, open.channel, 352, 288));
        MessageBuffer start = {};
        if (!Readable(fd, 2000) || ::recv(fd, start, sizeof(start), 0) < 256) return;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (!wake_.wait_for(hold, std::chrono::seconds(8), [&] { return released_ > turn; })) return;
        }
        const Conversation& c = script_[static_cast<size_t>(turn)];
        const bool compact = IsCompact(open.options.clientVersion);
        auto slot = std::make_unique<FrameSlot>();
        for (int i = c.first; i < c.last; ++i) {
            const Frame& frame = (*frames_)[static_cast<size_t>(i)];
            slot->sequence = static_cast<uint32_t>(i + 1);
            slot->type = frame.key ? 0 : 1;
            slot->length = static_cast<uint32_t>(kFrameHeaderSize + frame.data.size());
            PutU32(slot->payload, 0, slot->sequence);
            PutU32(slot->payload, 4, 25);
            PutU32(slot->payload, 8, frame.key ? 36 : 37);
            std::memcpy(slot->payload + kFrameHeaderSize, frame.data.data(), frame.data.size());
            PacketCutter cutter;
            StartCut(&cutter, PacketFrameOf(*slot), compact);
            MessageBuffer packet;
            uint32_t chunk = 0;
            for (uint32_t size; (size = NextPacket(&cutter, packet, &chunk)) != 0;) {
                if (!SendAll(fd, packet, size)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (c.end == Conversation::kCorrupt) {
            uint8_t garbage[kFullPacketSize] = {0x55, 1, 2, 3};
            SendAll(fd, garbage, sizeof(garbage));
        } else if (c.end == Conversation::kCloseMidFrame) {
            MessageBuffer packet = {};
            PutU32(slot->payload, 0, 999);
            slot->length = 3 * kPacketChunkMax;
            PacketCutter cutter;
            StartCut(&cutter, PacketFrameOf(*slot), compact);
            uint32_t chunk = 0;
            SendAll(fd, packet, NextPacket(&cutter, packet, &chunk));
        } else {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_for(hold, std::chrono::seconds(20), [&] { return quit_; });
        }
    }

    const std::vector<Frame>* frames_;
    std::vector<Conversation> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int released_ = 0;
    bool quit_ = false;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The gateway as a child process, its output in files of the test's
// directory; ended by SIGTERM, waited for within a bound.
class GatewayProcess {
public:
    explicit GatewayProcess(const std::vector<std::string>& args) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::freopen("gateway.out", "w", stdout);
            std::freopen("gateway.err", "w", stderr);
            std::vector<char*> argv;
            static std::string program = MS_GATEWAY;
            argv.push_back(program.data());
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~GatewayProcess() { Stop(); }

    // The port of the first "what listening on A:P" line, 0 after 10 s.
    uint16_t AwaitPort(const std::string& what) {
        for (int i = 0; i < 100; ++i) {
            const std::string out = ReadAll("gateway.out");
            const size_t at = out.find(what + " listening on ");
            const size_t end = out.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                const std::string line = out.substr(at, end - at);
                return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }

    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it had to be killed.
    int Stop() { return End(true); }
    // Waits for the gateway to end by itself.
    int Wait() { return End(false); }

private:
    int End(bool terminate) {
        if (pid_ <= 0) return exitCode_;
        if (terminate) ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return exitCode_ = -1;
    }

    pid_t pid_ = -1;
    int exitCode_ = -1;
};

// One HTTP/1.1 request on a connection of its own; the whole answer.
std::string HttpGet(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        SendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size())) {
        char buffer[4096];
        for (ssize_t got; Readable(fd, 5000) && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

std::string Get(uint16_t port, const std::string& path, const std::string& extra = "") {
    return HttpGet(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             extra + "\r\n");
}

int Status(const std::string& answer) {
    return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3))
                                                                  : -1;
}

// Waits up to 10 s for the one tile's state and frame count; the last
// status seen.
std::string AwaitStatus(uint16_t port, const std::string& state, int frames) {
    const std::string wantedState = "\"state\":\"" + state + "\"";
    const std::string wantedFrames = "\"frames\":" + std::to_string(frames) + "}";
    std::string body;
    for (int i = 0; i < 100; ++i) {
        const std::string answer = Get(port, "/channels.json");
        body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
        if (body.find(wantedState) != std::string::npos &&
            body.find(wantedFrames) != std::string::npos) {
            return body;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no " + wantedState + " with " + wantedFrames + " in " + body;
}

class GatewayTest : public TempDirTest {};

TEST_F(GatewayTest, ABrokenStreamMarksTheTileLostAndResyncsAtTheNextKeyFrame) {
    const std::vector<Frame> frames = EncodeFrames();
    ASSERT_EQ(frames.size(), 40u);
    ASSERT_TRUE(frames[0].key && frames[20].key && frames[30].key && !frames[15].key);
    // Second turn: five frames ahead of the key frame, which must not count.
    ScriptedRecorder recorder(&frames, {{0, 15, Conversation::kCorrupt},
                                        {15, 26, Conversation::kCloseMidFrame},
                                        {30, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.out") << ReadAll("gateway.err");

    recorder.Release();
    std::string status = AwaitStatus(http, "lost", 15);
    EXPECT_NE(status.find("corrupt"), std::string::npos) << status;
    EXPECT_NE(status.find("\"label\":\"Channel 0\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"width\":352,\"height\":288"), std::string::npos) << status;

    recorder.Release();
    status = AwaitStatus(http, "lost", 21);
    EXPECT_NE(status.find("in the middle of a frame"), std::string::npos) << status;

    recorder.Release();
    status = AwaitStatus(http, "live", 31);
    EXPECT_NE(status.find("\"reason\":\"\""), std::string::npos) << status;

    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    EXPECT_NE(ReadAll("gateway.out").find("gateway stopped"), std::string::npos);
}

TEST_F(GatewayTest, ServesThePageOnlyAndAsksForItsPassword) {
    const std::string good = "Authorization: Basic " + std::string("dmlld2VyOnMzY3JldA==") + "\r\n";
    GatewayProcess gateway({"--relay-port", "0", "--relay-bind", "127.0.0.1", "--http",
                            "127.0.0.1:0", "--auth", "viewer:s3cret", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    const struct {
        const char* path;
        std::string headers;
        int status;
    } cases[] = {
        {"/", "", 401},
        {"/channels.json", "", 401},
        {"/stream/0", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 401},
        {"/", "Authorization: Basic dmlld2VyOndyb25n\r\n", 401},  // viewer:wrong
        {"/", "Authorization: Basic dmlld2VyOnMzY3JldA\r\n", 401},  // cut short
        {"/", good, 200},
        {"/?x=1", good, 200},
        {"/channels.json", good, 200},
        {"/index.html", good, 404},
        {"/../../etc/passwd", good, 404},
        {"/stream/0", good, 404},  // no such tile
        {"/stream/", good, 404},
        {"//", good, 404},
    };
    for (const auto& c : cases) {
        const std::string answer = Get(http, c.path, c.headers);
        EXPECT_EQ(Status(answer), c.status) << c.path << " " << c.headers << "\n" << answer;
        if (c.status == 401) {
            EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(Status(HttpGet(http, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + good +
                                       "Content-Length: 0\r\n\r\n")),
              405);
    EXPECT_EQ(Status(Get(http, "/channels.json", good).substr(0)), 200);
    EXPECT_NE(Get(http, "/channels.json", good).find("\r\n\r\n[]"), std::string::npos);
    // Junk instead of a request closes the connection; the server goes on.
    HttpGet(http, std::string(20000, 'x'));
    EXPECT_EQ(Status(Get(http, "/", good)), 200);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, BadOptionsGetOneLineAndExitCodeTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus"},
        {"--connect"},
        {"--connect", "127.0.0.1"},
        {"--connect", "127.0.0.1:0"},
        {"--connect", "127.0.0.1:70000"},
        {"--channels", "0"},  // without --connect
        {"--connect", "127.0.0.1:9", "--channels", "0,x"},
        {"--connect", "127.0.0.1:9", "--channels", "36"},
        {"--connect", "127.0.0.1:9", "--channels", ""},
        {"--relay-port", "65536"},
        {"--relay-port", "0", "--relay-bind", "nowhere"},
        {"--relay-port", "0", "--http", "10.1.2.3:8080"},  // off loopback, no password
        {"--relay-port", "0", "--http", "0.0.0.0:8080"},
        {"--relay-port", "0", "--http", "local host:8080"},
        {"--relay-port", "0", "--http", "::1:8080"},  // IPv6 needs its brackets
        {"--relay-port", "0", "--allow-host", "bad/name"},
        {"--relay-port", "0", "--tls-cert", "cert.pem"},  // without its key
        {"--relay-port", "0", "--auth", "nopassword"},
        {"--relay-port", "0", "--auth", "user:"},
        {"--relay-port", "0", "--publish", "nginx/live"},
        {"--relay-port", "0", "--seconds", "0"},
        {"--connect", "127.0.0.1:9", "--login", "admin"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += " '" + a + "'";
        GatewayProcess gateway(args);
        EXPECT_EQ(gateway.Wait(), 2) << joined;
        const std::string err = ReadAll("gateway.err");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << joined << ": " << err;
        EXPECT_EQ(err.rfind("gateway: ", 0), 0u) << err;
        EXPECT_EQ(ReadAll("gateway.out"), "") << joined;
    }
    // A port that is taken fails the start with one line too.
    uint16_t taken = 0;
    const int holder = ListenLoopback(&taken);
    GatewayProcess busy({"--relay-port", "0", "--http", "127.0.0.1:" + std::to_string(taken)});
    EXPECT_EQ(busy.Wait(), 1);
    const std::string err = ReadAll("gateway.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    ::close(holder);
}

// What the HTTP server does against clients that try to spend it for the
// others, foreign pages and names, and malformed requests; HTTPS, metrics
// and snapshots. A client from 127.1.0.x is another host than the test's
// own 127.0.0.1.

// A connection from the given loopback address; -1 when refused.
int ConnectFrom(uint16_t port, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendText(int fd, const std::string& text) {
    return SendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An answer's head (up to its blank line), or all that came before the
// close or 5 s.
std::string ReadHead(int fd) {
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && Readable(fd, 5000) &&
           ::recv(fd, &c, 1, 0) == 1) {
        answer += c;
    }
    return answer;
}

// A whole exchange from an address: the request, then the answer until
// the close.
std::string RequestFrom(uint16_t port, const char* from, const std::string& request) {
    const int fd = ConnectFrom(port, from);
    std::string answer;
    if (fd >= 0 && SendText(fd, request)) {
        char buffer[4096];
        for (ssize_t got;
             Readable(fd, 5000) && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

std::string Upgrade(const std::string& path, const std::string& headers) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           headers + "\r\n";
}

// A client's pong with no payload, masked as clients must.
const uint8_t kPong[] = {0x8a, 0x80, 1, 2, 3, 4};

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A port where nothing listens: the phone source's tile exists and waits.
std::string DeadRecorder() {
    uint16_t port = 0;
    ::close(ListenLoopback(&port));
    return "127.0.0.1:" + std::to_string(port);
}

const std::string kGood = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";  // viewer:s3cret

TEST_F(GatewayTest, FloodsOfHalfOpenRequestsAndIdleWebSocketsLeaveARealClientServed) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    // More than the whole server's connections, from one client: requests
    // that never end, then WebSockets of a tile with no video that only pong.
    std::vector<int> flood;
    for (int i = 0; i < 600; ++i) {
        const int fd = ConnectFrom(http, "127.1.0.1");
        if (fd >= 0 && SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) flood.push_back(fd);
    }
    int upgraded = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectFrom(http, "127.1.0.2");
        if (fd < 0) continue;
        flood.push_back(fd);
        if (SendText(fd, Upgrade("/stream/0", "")) && Status(ReadHead(fd)) == 101) {
            ++upgraded;
            SendAll(fd, kPong, sizeof(kPong));
        }
    }
    EXPECT_GT(upgraded, 0);
    EXPECT_LT(upgraded, 100);

    const auto began = Clock::now();
    EXPECT_EQ(Status(Get(http, "/channels.json")), 200);
    const int viewer = ConnectFrom(http, "127.0.0.1");
    ASSERT_TRUE(SendText(viewer, Upgrade("/stream/0", "")));
    EXPECT_EQ(Status(ReadHead(viewer)), 101);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
    ::close(viewer);
    for (const int fd : flood) ::close(fd);

    const std::string out = ReadAll("gateway.out");
    EXPECT_NE(out.find("limit: 503 to 127.1.0.1:"), std::string::npos) << out.substr(0, 2000);
    // A flood makes about a line a second, not one per refusal.
    EXPECT_LT(CountOf(out, " limit: "), 20u);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, RequestsAuthenticationAndVideoHaveDeadlinesThatPongsDoNotReset) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--auth", "viewer:s3cret", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    const int halfOpen = ConnectFrom(http, "127.1.0.1");
    ASSERT_TRUE(SendText(halfOpen, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const int unproven = ConnectFrom(http, "127.1.0.2");  // asks again and again, no password
    const int idle = ConnectFrom(http, "127.1.0.3");      // a WebSocket that only pongs
    ASSERT_TRUE(SendText(idle, Upgrade("/stream/0", kGood)));
    ASSERT_EQ(Status(ReadHead(idle)), 101);

    struct Watched {
        int fd;
        const char* what;
        int boundMs;
        Clock::time_point closedAt{};
    } watched[] = {{halfOpen, "half-open request", 8000},
                   {unproven, "connection without a password", 14000},
                   {idle, "WebSocket without video", 15000}};
    const auto began = Clock::now();
    auto nextPoke = began;
    char buffer[4096];
    while (Clock::now() - began < std::chrono::seconds(16)) {
        if (Clock::now() >= nextPoke) {
            SendText(unproven, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            SendAll(idle, kPong, sizeof(kPong));
            nextPoke += std::chrono::milliseconds(500);
        }
        bool allClosed = true;
        for (auto& w : watched) {
            if (w.closedAt != Clock::time_point{}) continue;
            allClosed = false;
            if (Readable(w.fd, 10) && ::recv(w.fd, buffer, sizeof(buffer), 0) <= 0) {
                w.closedAt = Clock::now();
            }
        }
        if (allClosed) break;
    }
    for (const auto& w : watched) {
        EXPECT_NE(w.closedAt, Clock::time_point{}) << w.what << " still open";
        if (w.closedAt != Clock::time_point{}) {
            EXPECT_LT(w.closedAt - began, std::chrono::milliseconds(w.boundMs)) << w.what;
        }
        ::close(w.fd);
    }
    EXPECT_NE(ReadAll("gateway.out").find("no video taken for 10 s"), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, PasswordGuessingIsRefusedPerClientAndLogged) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth", "viewer:s3cret",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const auto request = [](const std::string& credentials) {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
               credentials + "\r\n\r\n";
    };
    const std::string wrong = request("dmlld2VyOmd1ZXNz");  // viewer:guess
    const std::string right = request("dmlld2VyOnMzY3JldA==");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Status(RequestFrom(http, "127.1.0.1", wrong)), 401) << i;
    const std::string refused = RequestFrom(http, "127.1.0.1", wrong);
    EXPECT_EQ(Status(refused), 429) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos);
    // The right password too, or guessing would go on: 429 tells nothing.
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.1", right)), 429);
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.9", right)), 200);
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.9", wrong)), 401);

    const std::string out = ReadAll("gateway.out");
    EXPECT_EQ(CountOf(out, "login: wrong password for user \"viewer\" from 127.1.0.1:"), 10u)
        << out;
    EXPECT_EQ(CountOf(out, "limit: client 127.1.0.1 "), 1u) << out;
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ForeignHostsAndOtherSitesPagesAreRefused) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--allow-host", "cams.example", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string own = "127.0.0.1:" + std::to_string(http);
    const auto get = [](const std::string& hostLine) {
        return "GET / HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n";
    };
    const auto upgrade = [&own](const std::string& origin) {
        return "GET /stream/0 HTTP/1.1\r\nHost: " + own +
               "\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               origin + "\r\n";
    };
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"its own address", get("Host: " + own + "\r\n"), 200},
        {"its address, no port", get("Host: 127.0.0.1\r\n"), 200},
        {"localhost on loopback", get("Host: localhost:" + std::to_string(http) + "\r\n"), 200},
        {"an allowed name", get("Host: cams.example\r\n"), 200},
        {"an allowed name, other case, dot", get("Host: CAMS.Example.:8080\r\n"), 200},
        {"a rebound name", get("Host: evil.example:" + std::to_string(http) + "\r\n"), 421},
        {"another address", get("Host: 127.0.0.2\r\n"), 421},
        {"an allowed name's subdomain", get("Host: x.cams.example\r\n"), 421},
        {"no Host in HTTP/1.1", get(""), 400},
        {"a WebSocket from its page", upgrade("Origin: http://" + own + "\r\n"), 101},
        {"a WebSocket of a program", upgrade(""), 101},
        {"a WebSocket from another site", upgrade("Origin: http://evil.example\r\n"), 403},
        {"a WebSocket from another port", upgrade("Origin: http://127.0.0.1:1\r\n"), 403},
        {"a WebSocket from a sandboxed page", upgrade("Origin: null\r\n"), 403},
    };
    for (const auto& c : cases) {
        const int fd = ConnectFrom(http, "127.0.0.1");
        ASSERT_GE(fd, 0);
        SendText(fd, c.request);
        const std::string answer = ReadHead(fd);
        EXPECT_EQ(Status(answer), c.status) << c.what << "\n" << answer;
        ::close(fd);
    }
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, RequestsThatCannotBeServedGetTheirStatusAndEveryRequestALogLine) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth", "viewer:s3cret",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"lower-case scheme", start + "Authorization: basic dmlld2VyOnMzY3JldA==\r\n\r\n", 200},
        {"upper-case scheme", start + "Authorization: BASIC   dmlld2VyOnMzY3JldA==\r\n\r\n", 200},
        {"another scheme", start + "Authorization: Bearer dmlld2VyOnMzY3JldA==\r\n\r\n", 401},
        {"malformed header line", start + "no colon here\r\n\r\n", 400},
        {"malformed request line", "GET\r\n\r\n", 400},
        {"bad length", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
        {"headers too large", start + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"body too large",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kGood + "Content-Length: 100000\r\n\r\n" +
             std::string(100000, 'b'),
         413},
        {"small body, other method",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kGood +
             "Content-Length: 3\r\n\r\nabc",
         405},
    };
    for (const auto& c : cases) {
        const std::string answer = HttpGet(http, c.request);
        EXPECT_EQ(Status(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    }
    // HEAD: GET's head, its length, no body.
    const std::string head = HttpGet(
        http, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kGood + "\r\n");
    const std::string get = Get(http, "/", kGood);
    EXPECT_EQ(Status(head), 200) << head;
    EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.size() - head.size())),
              std::string::npos)
        << head;

    // One access line per request, each with its UTC time.
    const std::string out = ReadAll("gateway.out");
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z access: 127\.0\.0\.1:\d+ "[^"]*" \d{3} \d+.*)");
    size_t lines = 0;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        if (text.find(" access: ") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++lines;
    }
    EXPECT_EQ(lines, std::size(cases) + 2);
    EXPECT_NE(out.find("\"HEAD / HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_NE(out.find("\"GET / HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ListensOnHostNamesAndIpv6Addresses) {
    {
        GatewayProcess gateway({"--relay-port", "0", "--http", "localhost:0", "--seconds", "60"});
        const uint16_t http = gateway.AwaitPort("http");
        ASSERT_NE(http, 0) << ReadAll("gateway.err");
        EXPECT_EQ(Status(Get(http, "/channels.json")), 200);
        EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    }
    std::filesystem::remove("gateway.out");  // the next one's line, not this one's
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool haveIpv6 =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) ::close(probe);
    if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";
    GatewayProcess gateway({"--relay-port", "0", "--http", "[::1]:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    EXPECT_NE(ReadAll("gateway.out").find("http listening on [::1]:"), std::string::npos);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin6_port = htons(http);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SendText(fd, "GET /channels.json HTTP/1.1\r\nHost: [::1]:" + std::to_string(http) + "\r\n\r\n");
    EXPECT_EQ(Status(ReadHead(fd)), 200);
    ::close(fd);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// A TLS client that trusts only the test's certificate, for "localhost".
class TlsClient {
public:
    TlsClient(uint16_t port, const std::string& caFile) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ConnectFrom(port, "127.0.0.1");
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_), "localhost", 0);
        SSL_set_fd(ssl_, fd_);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool Send(const std::string& text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // Reads until at least `until` is in what came (or the close, or 5 s).
    std::string Receive(const std::string& until) {
        char buffer[4096];
        while (received_.find(until) == std::string::npos) {
            const int got = SSL_read(ssl_, buffer, sizeof(buffer));
            if (got <= 0) break;
            received_.append(buffer, static_cast<size_t>(got));
        }
        return received_;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

TEST_F(GatewayTest, ServesHttpsAndWebSocketsOverTlsWithTheGivenCertificate) {
    ASSERT_EQ(
        std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost 2>/dev/null"),
        0);
    const std::vector<Frame> frames = EncodeFrames();
    ScriptedRecorder recorder(&frames, {{0, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--http", "127.0.0.1:0", "--tls-cert", "cert.pem",
                            "--tls-key", "key.pem", "--seconds", "60"});
    const uint16_t https = gateway.AwaitPort("http");
    ASSERT_NE(https, 0) << ReadAll("gateway.err");
    recorder.Release();

    TlsClient page(https, "cert.pem");
    ASSERT_TRUE(page.connected()) << ReadAll("gateway.out");
    ASSERT_TRUE(page.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const std::string answer = page.Receive("</html>");
    EXPECT_EQ(Status(answer), 200) << answer.substr(0, 300);
    EXPECT_NE(answer.find("WebSocket"), std::string::npos);

    // The stream's first message is the codec, as text.
    TlsClient stream(https, "cert.pem");
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(stream.Send(
        "GET /stream/0 HTTP/1.1\r\nHost: localhost:" + std::to_string(https) +
        "\r\nOrigin: https://localhost:" + std::to_string(https) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::string upgraded = stream.Receive("avc1.");
    EXPECT_EQ(Status(upgraded), 101) << upgraded.substr(0, 300);
    EXPECT_NE(upgraded.find("{\"codec\":\"avc1."), std::string::npos);

    // Plain HTTP on the TLS port gets no page.
    EXPECT_EQ(Get(https, "/").find("200 OK"), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// The picture size of a JPEG, decoded with libavcodec; 0x0 when it does not.
std::pair<int, int> JpegSize(const std::string& jpeg) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::pair<int, int> size{0, 0};
    if (avcodec_open2(decoder, codec, nullptr) == 0 &&
        av_new_packet(packet, static_cast<int>(jpeg.size())) == 0) {
        std::memcpy(packet->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(decoder, packet) == 0 &&
            avcodec_receive_frame(decoder, frame) == 0) {
            size = {frame->width, frame->height};
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return size;
}

std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(GatewayTest, SnapshotsDecodeToThePictureSizeAndMetricsParse) {
    const std::vector<Frame> frames = EncodeFrames();
    ScriptedRecorder recorder(&frames, {{0, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    EXPECT_EQ(Status(Get(http, "/snapshot/0.jpg")), 503);  // no key frame yet
    recorder.Release();
    const std::string status = AwaitStatus(http, "live", 40);
    ASSERT_NE(status.find("\"frames\":40"), std::string::npos) << status;

    const std::string snapshot = Get(http, "/snapshot/0.jpg");
    ASSERT_EQ(Status(snapshot), 200) << snapshot.substr(0, 300);
    EXPECT_NE(snapshot.find("Content-Type: image/jpeg"), std::string::npos);
    EXPECT_EQ(JpegSize(Body(snapshot)), std::make_pair(352, 288));
    EXPECT_EQ(Body(Get(http, "/snapshot/0.jpg")), Body(snapshot));  // made once per key frame
    EXPECT_EQ(Status(Get(http, "/snapshot/7.jpg")), 404);
    EXPECT_EQ(Status(Get(http, "/snapshot/0.png")), 404);

    const int viewer = ConnectFrom(http, "127.0.0.1");
    ASSERT_TRUE(SendText(viewer, Upgrade("/stream/0", "")));
    ASSERT_EQ(Status(ReadHead(viewer)), 101);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::string metrics = Get(http, "/metrics");
    ASSERT_EQ(Status(metrics), 200);
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // Every line: a comment (HELP, TYPE) or a sample, name{labels} value.
    const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"\})? ([0-9]+))");
    const std::regex comment(R"(# (HELP|TYPE) [a-z_]+ .+)");
    std::map<std::string, uint64_t> values;
    std::istringstream in(Body(metrics));
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        if (std::regex_match(line, comment)) continue;
        ASSERT_TRUE(std::regex_match(line, parts, sample)) << line;
        values[parts[1].str() + parts[2].str()] = std::stoull(parts[3].str());
    }
    EXPECT_EQ(values["gateway_tile_frames_total{tile=\"0\"}"], 40u);
    EXPECT_GT(values["gateway_tile_bytes_total{tile=\"0\"}"], 10000u);
    EXPECT_EQ(values["gateway_tile_viewers{tile=\"0\"}"], 1u);
    EXPECT_EQ(values["gateway_tile_live{tile=\"0\"}"], 1u);
    EXPECT_EQ(values.count("gateway_tile_reconnects_total{tile=\"0\"}"), 1u);
    EXPECT_EQ(values.count("gateway_tile_drops_total{tile=\"0\"}"), 1u);
    EXPECT_EQ(values["gateway_connections"], 2u);  // the viewer and this request
    EXPECT_EQ(values.count("gateway_refusals_total{reason=\"client_full\"}"), 1u);
    EXPECT_GE(values["gateway_websockets_total"], 1u);
    ::close(viewer);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// The process's CPU time (user and system) so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::istringstream stat(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 15) return std::chrono::milliseconds(0);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((std::stoll(fields[13]) + std::stoll(fields[14])) * 1000 /
                                     ticks);
}

TEST_F(GatewayTest, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    size_t open = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(gateway.pid()) + "/fd")) {
        (void)entry;
        ++open;
    }
    const rlimit few{open + 6, open + 6};
    ASSERT_EQ(::prlimit(gateway.pid(), RLIMIT_NOFILE, &few, nullptr), 0);

    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectFrom(http, "127.1.0.1");
        if (fd >= 0 && SendText(fd, "GET / HTTP/1.1\r\n")) held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cpuBefore = CpuTime(gateway.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto spent = CpuTime(gateway.pid()) - cpuBefore;
    // A loop that re-arms at once on EMFILE takes a whole core.
    EXPECT_LT(spent, std::chrono::milliseconds(600));
    EXPECT_NE(ReadAll("gateway.out").find("limit: accepting failed: Too many open files"),
              std::string::npos);

    for (const int fd : held) ::close(fd);
    const auto began = Clock::now();
    int status = -1;
    while ((status = Status(Get(http, "/channels.json"))) != 200 &&
           Clock::now() - began < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

}  // namespace
