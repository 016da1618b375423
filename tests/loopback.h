// Real loopback connections for tests: a port-0 listener on 127.0.0.1, a
// client connected to it from a chosen address (127.0.0.1 is local, 127.1.0.1
// counts as remote), and a test phone that speaks the phone protocol with the
// phone side's requests and stream reader. Every wait is bounded.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "mobilestream.h"
#include "phone/phone_requests.h"
#include "phone/stream_reader.h"
#include "platform/platform.h"
#include "platform/test_seams.h"

namespace loopback {

constexpr uint32_t kWaitMs = 5000;  // the longest any helper waits for the server

inline uint32_t Address(const char* dotted) { return platform::AddressFromText(dotted); }

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
    platform::Socket socket = platform::kInvalidSocket;
    uint16_t port = 0;

    Listener() {
        socket = platform::SocketOpenStream();
        if (socket == platform::kInvalidSocket) return;
        if (!platform::SocketBind(socket, Address("127.0.0.1"), 0) ||
            !platform::SocketListen(socket, 16)) {
            platform::SocketClose(socket);
            socket = platform::kInvalidSocket;
            return;
        }
        port = platform::SocketLocalPort(socket);
    }
    ~Listener() { platform::SocketClose(socket); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// A host encoder for one channel: a key frame of keyBytes every keyEvery
// frames, deltas of deltaBytes between, one frame each periodMs while it is
// not paused.
class Encoder {
public:
    Encoder(int32_t channel, uint32_t keyBytes, uint32_t deltaBytes, uint32_t keyEvery,
            uint32_t periodMs)
        : key_(keyBytes, 0x5A), delta_(deltaBytes, 0x3C) {
        thread_ = std::thread([=, this] {
            for (uint32_t n = 0; !stop_.load(); ++n) {
                const bool isKey = n % keyEvery == 0;
                const std::vector<uint8_t>& data = isKey ? key_ : delta_;
                if (!paused_.load()) {
                    MobilePutSubFrame(channel, data.data(), static_cast<uint32_t>(data.size()),
                                      isKey ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
                }
                platform::SleepMs(periodMs);
            }
        });
    }
    ~Encoder() {
        stop_ = true;
        thread_.join();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    void Pause(bool paused) { paused_ = paused; }

private:
    std::vector<uint8_t> key_;
    std::vector<uint8_t> delta_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// A port for a server under test to listen on, from the range the tools
// pick theirs in: free now, and below the ranges for outgoing connections.
// 0 when none was found.
inline uint16_t FreeServerPort() { return ::FreeServerPort(); }

// A client socket bound to from and connected to 127.0.0.1:port, with a
// receive buffer of receiveBuffer bytes unless 0 (set before the connect, so
// that the window it offers is that small from the start); or
// kInvalidSocket.
inline platform::Socket ConnectFrom(const char* from, uint16_t port, int32_t receiveBuffer = 0) {
    const platform::Socket client = platform::SocketOpenStream();
    if (client == platform::kInvalidSocket) return client;
    if ((receiveBuffer > 0 && !platform::SocketSetReceiveBuffer(client, receiveBuffer)) ||
        !platform::SocketBind(client, Address(from), 0) ||
        !platform::SocketConnect(client, Address("127.0.0.1"), port)) {
        platform::SocketClose(client);
        return platform::kInvalidSocket;
    }
    return client;
}

// Both ends of one connection: server is what a listener would accept.
struct Pair {
    platform::Socket client = platform::kInvalidSocket;
    platform::Socket server = platform::kInvalidSocket;
    uint32_t peerAddress = 0;
};

// Connects a client from the address from to a fresh listener; false, with
// nothing left open, when any step fails.
inline bool Connect(Pair* pair, const char* from = "127.0.0.1", int32_t receiveBuffer = 0) {
    Listener listener;
    if (listener.socket == platform::kInvalidSocket) return false;
    pair->client = ConnectFrom(from, listener.port, receiveBuffer);
    if (pair->client == platform::kInvalidSocket) return false;
    if (platform::SocketWaitReadable(listener.socket, kWaitMs) == platform::WaitResult::kReadable) {
        pair->server = platform::SocketAccept(listener.socket, &pair->peerAddress);
    }
    if (pair->server == platform::kInvalidSocket) {
        platform::SocketClose(pair->client);
        pair->client = platform::kInvalidSocket;
        return false;
    }
    return true;
}

// What a phone reads from a viewing connection: a whole frame or a reply.
enum class Received { kFrame, kReply, kClosed, kBroken };

// A socket's bytes read through a stream reader: what one receive brings
// beyond the message asked for waits for the next ask.
struct StreamInbox {
    std::unique_ptr<PhoneStreamReader> reader = std::make_unique<PhoneStreamReader>();
    uint8_t bytes[4096] = {};
    uint32_t begin = 0;
    uint32_t end = 0;
    uint64_t received = 0;  // bytes taken off the socket

    explicit StreamInbox(bool compact) { StartStreamReader(reader.get(), compact); }

    // The next whole message off s; kClosed on a close, a failure or the
    // socket's receive time-out, kBroken on an error of the stream.
    Received Next(platform::Socket s) {
        for (;;) {
            size_t used = 0;
            const StreamEvent event = ReadStream(reader.get(), bytes + begin, end - begin, &used);
            begin += static_cast<uint32_t>(used);
            if (event == StreamEvent::kFrame) return Received::kFrame;
            if (event == StreamEvent::kReply) return Received::kReply;
            if (event == StreamEvent::kError) return Received::kBroken;
            const int32_t n = platform::SocketReceive(s, bytes, sizeof(bytes));
            if (n <= 0) return Received::kClosed;
            received += static_cast<uint32_t>(n);
            begin = 0;
            end = static_cast<uint32_t>(n);
        }
    }

    // Up to size bytes taken ahead of the reader: those already received
    // first. Returns the count.
    uint32_t TakeBuffered(uint8_t* out, uint32_t size) {
        const uint32_t n = std::min(size, end - begin);
        std::memcpy(out, bytes + begin, n);
        begin += n;
        return n;
    }
};

// The phone end of a session's connection. It owns its socket.
class Phone {
public:
    explicit Phone(platform::Socket socket, bool compact = false)
        : socket_(socket), compact_(compact), inbox_(compact) {
        platform::SocketSetReceiveTimeout(socket_, kWaitMs);
    }
    ~Phone() { Close(); }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    void Close() {
        if (socket_ == platform::kInvalidSocket) return;
        platform::SocketShutdown(socket_);
        platform::SocketClose(socket_);
        socket_ = platform::kInvalidSocket;
    }
    // Closes with a reset instead of an orderly close, as a phone whose app
    // was killed or whose network dropped it may.
    void Reset() {
        if (socket_ == platform::kInvalidSocket) return;
        platform::SocketSetLinger(socket_, true, 0);
        platform::SocketClose(socket_);
        socket_ = platform::kInvalidSocket;
    }
    platform::Socket socket() const { return socket_; }
    bool compact() const { return compact_; }

    bool SendBytes(const void* data, uint32_t size) {
        return platform::SocketSend(socket_, data, static_cast<int32_t>(size)) ==
               static_cast<int32_t>(size);
    }
    bool SendLogin(std::string_view user, std::string_view password, uint32_t size = 256) {
        MessageBuffer request;
        return BuildLoginRequest(request, size, user, password) == size && SendBytes(request, size);
    }
    // The stream options follow the phone's packet size.
    bool SendOpen(int32_t channel, uint32_t sideFrames = 0, uint32_t size = 256) {
        MessageBuffer request;
        return BuildOpenRequest(request, size, channel, Options(sideFrames)) == size &&
               SendBytes(request, size);
    }
    bool SendStart(uint32_t size = 256) {
        MessageBuffer request;
        return BuildStartRequest(request, size) == size && SendBytes(request, size);
    }
    bool SendRelayStart(uint32_t sideFrames = 0, uint32_t size = 256) {
        MessageBuffer request;
        return BuildRelayStartRequest(request, size, Options(sideFrames)) == size &&
               SendBytes(request, size);
    }
    bool SendCommand(uint32_t code, int32_t first, int32_t second) {
        CommandBuffer command;
        BuildStreamCommand(command, code, first, second);
        return SendBytes(command, sizeof(command));
    }

    // Receives exactly size bytes as they stand, past the stream reader; the
    // count that arrived before a close, a failure or the time-out otherwise.
    uint32_t ReceiveExactly(uint8_t* buffer, uint32_t size) {
        uint32_t got = inbox_.TakeBuffered(buffer, size);
        while (got < size) {
            const int32_t n =
                platform::SocketReceive(socket_, buffer + got, static_cast<int32_t>(size - got));
            if (n <= 0) break;
            got += static_cast<uint32_t>(n);
            received_ += static_cast<uint32_t>(n);
        }
        return got;
    }

    // An open request's reply: true with its fields (raw bytes in raw) when
    // 256 bytes arrived.
    bool ReceiveOpenReply(uint8_t (&raw)[kOpenReplySize]) {
        return ReceiveExactly(raw, kOpenReplySize) == kOpenReplySize;
    }

    // Reads until the server ends the connection, by a close or a reset;
    // true when it did so within the wait. *extra counts the bytes that came
    // before the end.
    bool WaitClosed(uint32_t* extra = nullptr) {
        uint8_t sink[4096];
        uint32_t bytes = inbox_.TakeBuffered(sink, sizeof(sink));
        const uint64_t deadline = platform::MonotonicMs() + kWaitMs;
        bool closed = false;
        for (;;) {
            const uint64_t now = platform::MonotonicMs();
            if (now >= deadline ||
                platform::SocketWaitReadable(socket_, static_cast<uint32_t>(deadline - now)) !=
                    platform::WaitResult::kReadable) {
                break;
            }
            const int32_t n = platform::SocketReceive(socket_, sink, sizeof(sink));
            if (n <= 0) {
                closed = true;
                break;
            }
            bytes += static_cast<uint32_t>(n);
        }
        if (extra != nullptr) *extra = bytes;
        return closed;
    }

    // The next whole message: a frame (its image in frame()) or a command
    // reply (its 412 bytes in reply()).
    Received ReceiveNext() { return inbox_.Next(socket_); }

    // The next frame, with any replies before it skipped.
    Received ReceiveFrame() {
        for (;;) {
            const Received got = ReceiveNext();
            if (got != Received::kReply) return got;
        }
    }

    const FrameAssembler& frame() const { return inbox_.reader->assembler; }
    const uint8_t* reply() const { return inbox_.reader->message; }
    // What ended the stream when ReceiveNext said kBroken.
    StreamError error() const { return inbox_.reader->error; }
    // Every byte taken off the socket for the reader and ReceiveExactly.
    uint64_t bytesReceived() const { return inbox_.received + received_; }
    // True while a frame has been begun but not finished.
    bool InsideFrame() const { return inbox_.reader->assembler.nextIndex != 0; }

private:
    StreamOptions Options(uint32_t sideFrames) const {
        return StreamOptions{static_cast<int8_t>(compact_ ? 2 : 1), sideFrames};
    }

    platform::Socket socket_;
    bool compact_;
    StreamInbox inbox_;
    uint64_t received_ = 0;  // by ReceiveExactly straight from the socket
};

// How a watching phone connects: from which address (127.1.0.1 is remote),
// with which receive buffer (0: the system's), packet size and side frames.
struct PhoneSetUp {
    const char* from = "127.1.0.1";
    int32_t receiveBuffer = 0;
    bool compact = true;
    uint32_t sideFrames = 0;
};

// A phone on port that opened channel and sent its start; its first frame is
// not read yet. Null when any step failed.
inline std::unique_ptr<Phone> OpenedPhone(uint16_t port, int32_t channel,
                                          const PhoneSetUp& setUp = {}) {
    const platform::Socket socket = platform::SocketOpenStream();
    if (socket == platform::kInvalidSocket) return nullptr;
    auto phone = std::make_unique<Phone>(socket, setUp.compact);
    uint8_t raw[kOpenReplySize];
    if ((setUp.receiveBuffer > 0 &&
         !platform::SocketSetReceiveBuffer(socket, setUp.receiveBuffer)) ||
        !platform::SocketBind(socket, Address(setUp.from), 0) ||
        !platform::SocketConnect(socket, Address("127.0.0.1"), port) ||
        !phone->SendOpen(channel, setUp.sideFrames) || !phone->ReceiveOpenReply(raw) ||
        !phone->SendStart()) {
        return nullptr;
    }
    return phone;
}

}  // namespace loopback
