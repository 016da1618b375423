#include "load_support.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "loopback.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"

namespace load {

namespace {

constexpr uint32_t kWaitMs = 5000;
std::filesystem::path scratch;
std::filesystem::path previous;

// Binding before connecting fixes the source address the server sees; port 0 leaves the port to
// the system. The time-outs bound every later blocking send and receive.
platform::Socket ConnectFrom(const char* from, uint16_t port) {
    const platform::Socket s = platform::SocketOpenStream();
    if (s == platform::kInvalidSocket) return s;
    if (!platform::SocketBind(s, platform::AddressFromText(from), 0) ||
        !platform::SocketSetReceiveTimeout(s, kWaitMs) ||
        !platform::SocketSetSendTimeout(s, kWaitMs) ||
        !platform::SocketConnect(s, platform::AddressFromText("127.0.0.1"), port)) {
        platform::SocketClose(s);
        return platform::kInvalidSocket;
    }
    return s;
}

bool SendAll(platform::Socket s, const uint8_t* data, uint32_t size) {
    return platform::SocketSend(s, data, static_cast<int32_t>(size)) == static_cast<int32_t>(size);
}

// A stream may deliver a reply in pieces, so this loops until size bytes are in; a close, an error
// or the time-out ends it with false.
bool ReceiveAll(platform::Socket s, uint8_t* data, uint32_t size) {
    uint32_t got = 0;
    while (got < size) {
        const int32_t n = platform::SocketReceive(s, data + got, static_cast<int32_t>(size - got));
        if (n <= 0) return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

}  // namespace

bool EnterScratchDirectory() {
    std::random_device seed;
    previous = std::filesystem::current_path();
    const auto base = std::filesystem::temp_directory_path();
    do {
        // create_directory returns false for a name that already exists, and then another number
        // is drawn; other failures throw.
        scratch = base / ("mobilestream-load-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(scratch));
    std::filesystem::current_path(scratch);
    std::filesystem::create_directories(scratch / "SysConfig");
    static std::string registry;  // putenv keeps the buffer
    registry = "MOBILESTREAM_REGISTRY=" + (scratch / "registry.ini").string();
    return putenv(registry.data()) == 0;
}

void LeaveScratchDirectory() {
    // Step out first: Windows does not remove a process's current directory.
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

uint16_t FreePort() { return loopback::FreeServerPort(); }

bool StartServing(uint16_t port, int32_t channels) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // InitMobileDll runs.
    std::ofstream("SysConfig/SysSet.ext", std::ios::binary | std::ios::trunc)
        << "[Transfers Options]\r\nMobileStreamPort=" << port << "\r\n";
    SetChannelCount(channels);
    if (InitMobileDll() != 0) return false;
    return WaitFor([] { return GetServerState() == 1; }, kWaitMs);
}

uint32_t Viewers(int32_t channel) {
    uint32_t viewers = 0;
    // A failed query gives ~0u, which can't be mistaken for a channel without viewers.
    return Mobile_GetMobileConnect(static_cast<uint32_t>(channel), &viewers) == 0 ? viewers : ~0u;
}

// Drops an earlier connection first and sets the members only after every step succeeded, so a
// failed attach leaves the phone detached. bytes_ runs on across attachments.
bool DrainingPhone::Attach(uint16_t port, int32_t channel, bool remote) {
    Leave();
    const platform::Socket s = ConnectFrom(remote ? "127.1.0.1" : "127.0.0.1", port);
    if (s == platform::kInvalidSocket) return false;
    MessageBuffer message;
    const uint32_t size = BuildOpenRequest(message, kOpeningMinSize, channel, StreamOptions{2, 0});
    uint8_t reply[kOpenReplySize];
    OpenReplyFields fields;
    // The order matters: non-blocking mode comes last because SendAll and ReceiveAll count on
    // blocking calls. The message buffer is reused for the start once the open request is out.
    if (!SendAll(s, message, size) || !ReceiveAll(s, reply, kOpenReplySize) ||
        !ParseOpenReply(reply, kOpenReplySize, &fields) ||
        !SendAll(s, message, BuildStartRequest(message, kOpeningMinSize)) ||
        !platform::SocketSetBlocking(s, false)) {
        platform::SocketClose(s);
        return false;
    }
    socket_ = s;
    channel_ = channel;
    return true;
}

bool DrainingPhone::Drain() {
    if (socket_ == platform::kInvalidSocket) return false;
    uint8_t sink[16384];
    for (int i = 0; i < 64; ++i) {
        const int32_t n = platform::SocketReceive(socket_, sink, sizeof(sink));
        if (n == 0) return false;
        // Nothing more for now, unless the socket is readable all the same:
        // Winsock fails a receive on a socket that SocketShutdownAll shut
        // down, and that reaches the phones of this process too, where POSIX
        // reads the close.
        if (n < 0) {
            return platform::SocketWaitReadable(socket_, 0) != platform::WaitResult::kReadable;
        }
        bytes_ += static_cast<uint64_t>(n);
    }
    return true;
}

void DrainingPhone::Leave() {
    if (socket_ == platform::kInvalidSocket) return;
    platform::SocketClose(socket_);
    socket_ = platform::kInvalidSocket;
    channel_ = -1;
}

// True means a reply arrived that parses; its fields are not looked at, so it does not say whether
// the login was accepted.
bool DrainingPhone::LogIn(uint16_t port) {
    const platform::Socket s = ConnectFrom("127.0.0.1", port);
    if (s == platform::kInvalidSocket) return false;
    MessageBuffer message;
    LoginReplyBuffer reply;
    LoginReplyFields fields;
    const bool ok = SendAll(s, message, BuildLoginRequest(message, 256, "guest", "guest")) &&
                    ReceiveAll(s, reply, kLoginReplySize) &&
                    ParseLoginReply(reply, kLoginReplySize, &fields);
    platform::SocketClose(s);
    return ok;
}

// Shared with the acceptor thread. Only stop and answered change while it runs, hence the atomics.
struct RelayEndpoints::State {
    platform::Socket accepting = platform::kInvalidSocket;
    platform::Socket silent = platform::kInvalidSocket;
    uint16_t ports[3] = {};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::thread acceptor;
};

namespace {

platform::Socket ListenOnLoopback(uint16_t* port) {
    const platform::Socket s = platform::SocketOpenStream();
    if (s == platform::kInvalidSocket) return s;
    if (!platform::SocketBind(s, platform::AddressFromText("127.0.0.1"), 0) ||
        !platform::SocketListen(s, 64)) {
        platform::SocketClose(s);
        return platform::kInvalidSocket;
    }
    *port = platform::SocketLocalPort(s);
    return s;
}

}  // namespace

RelayEndpoints::RelayEndpoints() : state_(new State) {
    state_->accepting = ListenOnLoopback(&state_->ports[0]);
    state_->silent = ListenOnLoopback(&state_->ports[1]);
    state_->ports[2] = FreePort();
    state_->acceptor = std::thread([s = state_] {
        while (!s->stop.load()) {
            if (platform::SocketWaitReadable(s->accepting, 20) != platform::WaitResult::kReadable) {
                continue;
            }
            uint32_t peer = 0;
            const platform::Socket c = platform::SocketAccept(s->accepting, &peer);
            if (c == platform::kInvalidSocket) continue;
            platform::SocketSetReceiveTimeout(c, kWaitMs);
            uint8_t registration[512];
            const uint8_t reply = 1;
            if (platform::SocketReceive(c, registration, sizeof(registration)) >= 1 &&
                SendAll(c, &reply, 1)) {
                ++s->answered;
            }
            platform::SocketClose(c);
        }
    });
}

RelayEndpoints::~RelayEndpoints() {
    state_->stop = true;
    // Join before closing and deleting, as the thread uses both the accepting socket and the state
    // until it ends.
    state_->acceptor.join();
    platform::SocketClose(state_->accepting);
    platform::SocketClose(state_->silent);
    delete state_;
}

void RelayEndpoints::Request(int endpoint, int32_t channel) {
    RelayRequest request{};
    // The zeroed request and the size less one keep the address terminated.
    std::strncpy(request.address, "127.0.0.1", sizeof(request.address) - 1);
    request.port = state_->ports[endpoint % 3];
    request.listedChannels = 1;
    request.channels[0] = static_cast<uint8_t>(channel);
    Mobile_SetMobileRelayReq(&request);
}

uint64_t RelayEndpoints::answered() const { return state_->answered.load(); }

}  // namespace load
