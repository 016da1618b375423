// The gateway as a process: against a scripted recorder that streams the
// host simulator's encoder output with the library's own packet cutter and
// then breaks its stream (a corrupt packet, a close in the middle of a
// frame), through its HTTP server's answers (404, 405, basic
// authentication), and with bad options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
    EXPECT_EQ(Status(HttpGet(http, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + good +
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
        {"--relay-port", "0", "--http", "localhost:8080"},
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

}  // namespace
