// The gateway's tests' shared fixture: a temporary directory per test, a
// scripted recorder behind the phone source, a browser's WebSocket, the
// status and metrics read back, and the waits on the gateway's output.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>

#include "engine/stream_commands.h"
#include "gateway_client.h"
#include "test_support.h"

namespace gateway_test {

// 40 frames, an IDR every 10.
inline std::vector<Frame> EncodeFrames() {
    std::string error;
    std::vector<Frame> frames = EncodeTestFrames(40, 10, &error);
    EXPECT_EQ(frames.size(), 40u) << error;
    return frames;
}

// The H.264 bytes of frames [first, last), as a tile counts them.
inline int64_t BytesOf(const std::vector<Frame>& frames, int first, int last) {
    int64_t bytes = 0;
    for (int i = first; i < last; ++i) {
        bytes += static_cast<int64_t>(frames[static_cast<size_t>(i)].data.size());
    }
    return bytes;
}

// Listens on the port, or on a free one when it is 0, which lands in *port.
inline int ListenLoopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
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
            if (!SendFrame(fd, (*frames_)[static_cast<size_t>(i)], static_cast<uint32_t>(i + 1),
                           compact, slot.get())) {
                return;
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

// status seen.
inline std::string AwaitStatus(uint16_t port, const std::string& state, int frames) {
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

// A browser's WebSocket on /stream/ID (or a page's on /streams, kPage): the
// handshake, then whole messages.
class StreamViewer {
public:
    static constexpr const char* kPage = "/streams";
    // headers: more header lines, each with its CRLF.
    StreamViewer(uint16_t port, const std::string& id, const char* from = "127.0.0.1",
                 const std::string& headers = "")
        : fd_(ConnectFrom(from, port)) {
        const std::string request = "GET " + (id == kPage ? id : "/stream/" + id) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                    headers + "\r\n";
        if (fd_ < 0 || !SendAll(fd_, reinterpret_cast<const uint8_t*>(request.data()),
                                request.size())) {
            return;
        }
        std::string answer;
        uint8_t c = 0;
        while (answer.find("\r\n\r\n") == std::string::npos && ReceiveExactly(fd_, &c, 1, 3000)) {
            answer += static_cast<char>(c);
        }
        upgraded_ = answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~StreamViewer() { Close(); }
    bool upgraded() const { return upgraded_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A text message, masked as a client's must be (short ones only).
    bool SendText(const std::string& text) {
        std::vector<uint8_t> frame = {0x81, static_cast<uint8_t>(0x80 | text.size()), 7, 1, 9, 3};
        for (size_t i = 0; i < text.size(); ++i) frame.push_back(text[i] ^ frame[2 + i % 4]);
        return text.size() < 126 && SendAll(fd_, frame.data(), frame.size());
    }
    // The next message (opcode, payload; a server's frames are not masked,
    // a long message may come in several); opcode 0 after ms.
    std::pair<int, std::vector<uint8_t>> Next(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::pair<int, std::vector<uint8_t>> message{0, {}};
        for (bool last = false; !last;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            uint8_t head[2];
            if (!ReceiveExactly(fd_, head, 2, left)) return {};
            last = (head[0] & 0x80) != 0;
            if ((head[0] & 0x0F) != 0) message.first = head[0] & 0x0F;
            uint64_t length = head[1] & 0x7F;
            const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            uint8_t wide[8];
            if (extra && !ReceiveExactly(fd_, wide, extra, 5000)) return {};
            if (extra) length = 0;
            for (size_t i = 0; i < extra; ++i) length = (length << 8) | wide[i];
            std::vector<uint8_t>& payload = message.second;
            payload.resize(payload.size() + length);
            if (length && !ReceiveExactly(fd_, payload.data() + payload.size() - length, length, 5000)) {
                return {};
            }
        }
        return message;
    }
    // The next binary message's bytes; empty after ms.
    std::vector<uint8_t> NextBinary(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            auto [opcode, payload] = Next(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
            if (opcode == 0) return {};
            if (opcode == 2) return payload;
        }
        return {};
    }

private:
    int fd_;
    bool upgraded_ = false;
};

// Milliseconds since the epoch, as the gateway stamps the frames it received.
inline double WallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The body of the answer to GET /channels.json.
inline std::string Tiles(uint16_t port, const std::string& extra = "") {
    const std::string answer = Get(port, "/channels.json", extra);
    return answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
}

// The tile's JSON object in the status, empty when there is none.
inline std::string TileStatus(uint16_t port, const std::string& id, const std::string& extra = "") {
    const std::string body = Tiles(port, extra);
    const size_t at = body.find("{\"id\":\"" + id + "\"");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) - at + 1);
}

// Waits up to ms for the text in the gateway's output.
inline bool AwaitOutput(const std::string& text, int ms = 5000) {
    return Within(ms, [&] { return ReadAll("gateway.out").find(text) != std::string::npos; });
}

// The samples of GET /metrics by name and labels ("gateway_tile_live{tile=\"0\"}");
// *bad gets the first line that is neither a sample nor a comment.
inline std::map<std::string, uint64_t> Metrics(uint16_t port, std::string* bad) {
    const std::string answer = Get(port, "/metrics");
    const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"\})? ([0-9]+))");
    const std::regex comment(R"(# (HELP|TYPE) [a-z_]+ .+)");
    std::map<std::string, uint64_t> values;
    std::istringstream in(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)));
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        if (std::regex_match(line, comment)) continue;
        if (!std::regex_match(line, parts, sample)) {
            if (bad->empty()) *bad = line;
            continue;
        }
        values[parts[1].str() + parts[2].str()] = std::stoull(parts[3].str());
    }
    return values;
}

// One tile's sample of the family; -1 when it is not there.
inline int64_t TileMetric(uint16_t port, const std::string& family, const std::string& tile) {
    std::string bad;
    const auto values = Metrics(port, &bad);
    const auto found = values.find(family + "{tile=\"" + tile + "\"}");
    return found == values.end() ? -1 : static_cast<int64_t>(found->second);
}

class GatewayTest : public TempDirTest {};

// A gateway with a relay endpoint on a free loopback port; its HTTP and
// relay ports, or 0.
struct RelayGateway {
    explicit RelayGateway(std::vector<std::string> extra = {},
                          const std::vector<std::string>& environment = {})
        : process([&] {
              std::vector<std::string> args = {"--relay-port", "0", "--http", "127.0.0.1:0",
                                               "--seconds", "60"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }(), environment),
          http(process.AwaitPort("http")),
          relay(process.AwaitPort("relay endpoint")) {}
    bool up() const { return http != 0 && relay != 0; }
    GatewayProcess process;
    uint16_t http, relay;
};

// Accepts the gateway's viewing connection within ms and starts it: the
// connection, or -1.
inline int AcceptViewer(int listener, int ms, bool* compact) {
    if (!Readable(listener, ms)) return -1;
    const int fd = ::accept(listener, nullptr, nullptr);
    MessageBuffer request = {};
    OpenFields open{};
    if (!ReceiveExactly(fd, request, 256, 2000) || RequestCode(request) != kOpenCode) {
        ::close(fd);
        return -1;
    }
    ParseOpenRequest(request, &open);
    *compact = IsCompact(open.options.clientVersion);
    MessageBuffer reply = {};
    if (!SendAll(fd, reply, BuildOpenReply(reply, open.channel, 352, 288)) ||
        !ReceiveExactly(fd, request, 256, 2000)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port where nothing listens: the phone source's tile exists and waits.
inline std::string DeadRecorder() {
    uint16_t port = 0;
    ::close(ListenLoopback(&port));
    return "127.0.0.1:" + std::to_string(port);
}

inline const std::string kGood = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";  // viewer:s3cret
}  // namespace gateway_test
