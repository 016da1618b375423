// What a test or a benchmark does to the gateway from outside: runs it as
// a child process, talks HTTP to it, and plays a recorder's relay
// connection with the library's own packet cutter, from any loopback
// address. Every wait is bounded. No test framework here, so that
// benchmark programs use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffering/frame_ring.h"
#include "host_sim/frame_source.h"
#include "opening/phone_protocol.h"
#include "phone/frame_packer.h"
#include "wire/byte_order.h"
#include "wire/relay_registration.h"

namespace gateway_test {

using Clock = std::chrono::steady_clock;

// The gateway program that GatewayProcess runs: the build's own for the
// tests, what a benchmark's caller names otherwise.
inline std::string& GatewayProgram() {
#ifdef MS_GATEWAY
    static std::string program = MS_GATEWAY;
#else
    static std::string program;
#endif
    return program;
}

struct Frame {
    std::vector<uint8_t> data;
    bool key;
};



// count frames of the host simulator's encoder, an IDR every keyInterval;
// empty, with the reason, when there is no encoder.
inline std::vector<Frame> EncodeTestFrames(int count, int keyInterval, std::string* error) {
    auto source = MakeEncoderSource(0, error);
    if (source == nullptr || !source->Configure({352, 288, 25, 300, keyInterval}, error)) return {};
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
        EncodedFrame frame{};
        if (!source->Next(false, &frame)) {
            *error = "the encoder gave no frame";
            return {};
        }
        frames.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.length), frame.key});
    }
    return frames;
}

inline bool SendAll(int fd, const uint8_t* data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

inline bool Readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// One frame as the library's packet cutter sends it; slot is scratch room.
inline bool SendFrame(int fd, const Frame& frame, uint32_t sequence, bool compact, FrameSlot* slot) {
    slot->sequence = sequence;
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
        if (!SendAll(fd, packet, size)) return false;
    }
    return true;
}

// Whether the peer has closed the connection within ms: what it sends
// meanwhile is read and thrown away.
inline bool ClosedByPeer(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) != 1) continue;
        if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) return true;
    }
    return false;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The gateway as a child process, its output in files of the test's
// directory; ended by SIGTERM, waited for within a bound.
class GatewayProcess {
public:
    // environment: NAME=VALUE settings for the gateway's time limits.
    explicit GatewayProcess(const std::vector<std::string>& args,
                            const std::vector<std::string>& environment = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& setting : environment) {
                const size_t equals = setting.find('=');
                ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
            }
            std::freopen("gateway.out", "w", stdout);
            std::freopen("gateway.err", "w", stderr);
            std::vector<char*> argv;
            std::string program = GatewayProgram();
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
inline std::string HttpGet(uint16_t port, const std::string& request) {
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

inline std::string Get(uint16_t port, const std::string& path, const std::string& extra = "") {
    return HttpGet(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             extra + "\r\n");
}

inline int Status(const std::string& answer) {
    return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3))
                                                                  : -1;
}


// Connects to a loopback port from the given local address (127.1.0.1 is
// another host); -1 on failure.
inline int ConnectFrom(const char* local, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives exactly size bytes within ms; false on a close or time-out.
inline bool ReceiveExactly(int fd, uint8_t* data, size_t size, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t have = 0;
    while (have < size) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || !Readable(fd, left)) return false;
        const ssize_t got = ::recv(fd, data + have, size - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

// A recorder's relay connection to the gateway, as the library makes it:
// the registration, the endpoint's answer, its StartRequest, then frames.
class RelayRecorder {
public:
    RelayRecorder(const char* from, uint16_t port, uint32_t channel, uint32_t width = 352,
                  uint32_t height = 288)
        : fd_(ConnectFrom(from, port)) {
        uint8_t registration[kRegistrationSize] = {};
        PutU32(registration, 0, kRegistrationCode);
        PutU32(registration, kRegistrationChannelOffset, channel);
        PutU32(registration, kRegistrationWidthOffset, width);
        PutU32(registration, kRegistrationHeightOffset, height);
        if (fd_ >= 0) SendAll(fd_, registration, sizeof(registration));
    }
    ~RelayRecorder() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The answer and the StartRequest, within 3 s.
    bool Started() {
        uint8_t answer[16];
        MessageBuffer start;
        return fd_ >= 0 && ReceiveExactly(fd_, answer, sizeof(answer), 3000) &&
               ReceiveExactly(fd_, start, 256, 3000);
    }
    // Started, then the first count frames of the list.
    bool Streams(const std::vector<Frame>& frames, int count) {
        return Started() && Send(frames, 0, count);
    }
    // Frames [first, last) of the list, 40 ms apart; false once a send fails.
    bool Send(const std::vector<Frame>& frames, int first, int last) {
        for (int i = first; i < last; ++i) {
            if (!SendFrame(fd_, frames[static_cast<size_t>(i)], ++sequence_, true, slot_.get())) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    uint32_t sequence_ = 0;
    std::unique_ptr<FrameSlot> slot_ = std::make_unique<FrameSlot>();
};

// Whether done() comes true within ms, asked every 50 ms.
template <typename Done>
inline bool Within(int ms, Done done) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline bool SendText(int fd, const std::string& text) {
    return SendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An answer's head (up to its blank line), or all that came before the
// close or 5 s.
inline std::string ReadHead(int fd) {
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && Readable(fd, 5000) &&
           ::recv(fd, &c, 1, 0) == 1) {
        answer += c;
    }
    return answer;
}

// What the peer sends until it closes, or until nothing came for waitMs.
inline std::string ReadUntilClose(int fd, int waitMs) {
    std::string answer;
    char buffer[4096];
    for (ssize_t got; Readable(fd, waitMs) && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
}

// A whole exchange from an address: the request, then the answer until
// the close, or until nothing came for waitMs.
inline std::string RequestFrom(uint16_t port, const char* from, const std::string& request,
                               int waitMs = 5000) {
    const int fd = ConnectFrom(from, port);
    std::string answer;
    if (fd >= 0 && SendText(fd, request)) answer = ReadUntilClose(fd, waitMs);
    if (fd >= 0) ::close(fd);
    return answer;
}

inline std::string Upgrade(const std::string& path, const std::string& headers) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           headers + "\r\n";
}

// A client's pong with no payload, masked as clients must.
inline constexpr uint8_t kPong[] = {0x8a, 0x80, 1, 2, 3, 4};

inline size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The process's CPU time (user and system) so far.
inline std::chrono::milliseconds CpuTime(pid_t pid) {
    std::istringstream stat(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 15) return std::chrono::milliseconds(0);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((std::stoll(fields[13]) + std::stoll(fields[14])) * 1000 /
                                     ticks);
}
}  // namespace gateway_test
