// The relay worker's thread: connect, register, wait for the reply, then the
// relay session on the same thread. Its connect and reply waits go in short
// slices that watch serverRunning, so that a shutdown never waits for an
// endpoint that does not answer.
#include "relay/relay_worker.h"

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "opening/session_thread.h"
#include "state/server_state.h"
#include "wire/byte_order.h"

namespace {

constexpr int32_t kRelaySocketBuffer = 32768;
constexpr uint32_t kWaitSliceMs = 50;
constexpr int32_t kAddressFieldSize = sizeof(RelayRequest::address);

// What is left of bound since start, 0 once it has passed.
uint32_t Remaining(uint64_t start, uint32_t bound) {
    const uint64_t waited = platform::MonotonicMs() - start;
    return waited >= bound ? 0 : static_cast<uint32_t>(bound - waited);
}

bool SetUp(platform::Socket s, platform::Error* failure) {
    return platform::SocketSetReceiveBuffer(s, kRelaySocketBuffer, failure) &&
           platform::SocketSetSendBuffer(s, kRelaySocketBuffer, failure) &&
           platform::SocketSetBlocking(s, true, failure) &&
           platform::SocketSetSendTimeout(s, kRelayTimeoutMs, failure) &&
           platform::SocketSetReceiveTimeout(s, kRelayTimeoutMs, failure);
}

// The endpoint as the log names it.
struct EndpointText {
    char text[kAddressTextSize];
};
EndpointText Endpoint(uint32_t address, uint16_t port) {
    EndpointText endpoint;
    FormatAddress(endpoint.text, address, port);
    return endpoint;
}

void LogConnectFailure(int32_t channel, uint32_t address, uint16_t port, const char* reason) {
    Log(LogKind::kRelay, MOBILE_LOG_WARNING, "relay: channel %d, connect to %s failed: %s",
        channel, Endpoint(address, port).text, reason);
}

// The system's reason, as the failed call saved it.
void LogConnectError(int32_t channel, uint32_t address, uint16_t port,
                     const platform::Error& failure) {
    char reason[128];
    platform::SocketErrorText(failure, reason, sizeof(reason));
    LogConnectFailure(channel, address, port, reason);
}

bool Connect(platform::Socket s, int32_t channel, uint32_t address, uint16_t port) {
    const uint64_t start = platform::MonotonicMs();
    platform::Error failure;
    platform::ConnectState state = platform::SocketConnectStart(s, address, port, &failure);
    while (state == platform::ConnectState::kUnderWay) {
        const uint32_t left = Remaining(start, kRelayConnectMs);
        if (!Running()) return false;
        if (left == 0) {
            char reason[48];
            std::snprintf(reason, sizeof(reason), "no answer within %u ms", kRelayConnectMs);
            LogConnectFailure(channel, address, port, reason);
            return false;
        }
        state = platform::SocketConnectWait(s, left < kWaitSliceMs ? left : kWaitSliceMs,
                                            &failure);
    }
    if (state != platform::ConnectState::kConnected ||
        !platform::SocketSetBlocking(s, true, &failure)) {
        LogConnectError(channel, address, port, failure);
        return false;
    }
    return true;
}

// Any reply of at least one byte will do; its contents are not read.
bool AwaitReply(platform::Socket s, uint8_t (&buffer)[kRelayBufferSize]) {
    const uint64_t start = platform::MonotonicMs();
    for (;;) {
        const uint32_t left = Remaining(start, kRelayTimeoutMs);
        if (left == 0 || !Running()) return false;
        const platform::WaitResult ready =
            platform::SocketWaitReadable(s, left < kWaitSliceMs ? left : kWaitSliceMs);
        if (ready == platform::WaitResult::kFailed) return false;
        if (ready == platform::WaitResult::kReadable) break;
    }
    std::memset(buffer, 0, sizeof(buffer));
    return platform::SocketReceive(s, buffer, kRelayBufferSize) >= 1;
}

// Connects and registers; the connected socket, or kInvalidSocket with
// everything closed.
platform::Socket Register(const RelayRequest& record, const RelayChannel& channel) {
    const uint32_t address = RelayEndpointAddress(record);
    platform::Error failure;
    const platform::Socket s = platform::SocketOpenStream(&failure);
    if (s == platform::kInvalidSocket) {
        LogConnectError(channel.channel, address, record.port, failure);
        return s;
    }
    uint8_t buffer[kRelayBufferSize];
    BuildRelayRegistration(buffer, record, channel);
    const EndpointText endpoint = Endpoint(address, record.port);
    bool registered = false;
    if (!SetUp(s, &failure)) {
        LogConnectError(channel.channel, address, record.port, failure);
    } else if (Connect(s, channel.channel, address, record.port)) {
        const int32_t sent = platform::SocketSend(s, buffer, kRegistrationSize, &failure);
        if (sent != static_cast<int32_t>(kRegistrationSize)) {
            char reason[128];
            if (sent < 0) {
                platform::SocketErrorText(failure, reason, sizeof(reason));
            } else {
                std::snprintf(reason, sizeof(reason), "%d of %u bytes taken", sent,
                              kRegistrationSize);
            }
            Log(LogKind::kRelay, MOBILE_LOG_WARNING,
                "relay: channel %d, registration to %s could not be sent: %s", channel.channel,
                endpoint.text, reason);
        } else {
            Log(LogKind::kRelay, MOBILE_LOG_INFO, "relay: channel %d, registration sent to %s",
                channel.channel, endpoint.text);
            registered = AwaitReply(s, buffer);
            if (!registered && Running()) {
                Log(LogKind::kRelay, MOBILE_LOG_WARNING,
                    "relay: channel %d, no reply from %s within %u ms", channel.channel, endpoint.text,
                    kRelayTimeoutMs);
            }
        }
    }
    if (registered) return s;
    platform::SocketClose(s);
    return platform::kInvalidSocket;
}

// The relay session's end gives the slot back, by its claim's ticket.
void FreeClaimedSlot(void* argument) { FreeRelaySlot(RelayClaimFromArgument(argument)); }

// The session runs on this thread until its viewer is handed to the
// channel's sender; the slot stays claimed until the viewer leaves.
void RelayConnectThread(void* argument) {
    const RelayClaim claim = RelayClaimFromArgument(argument);
    RelayRequest record;
    // A void claim: StopServer or InitMobileDll emptied the slot before this
    // thread began.
    if (!ReadRelayClaim(claim, &record)) return;
    const RelayChannel channel = ChooseRelayChannel(record.listedChannels);
    const platform::Socket s = Register(record, channel);
    if (s == platform::kInvalidSocket) {
        FreeRelaySlot(claim);
        return;
    }
    Log(LogKind::kRelay, MOBILE_LOG_INFO, "relay: channel %d, session with %s started",
        channel.channel, Endpoint(RelayEndpointAddress(record), record.port).text);
    SessionStart start = SessionStart::Relay(channel.channel, claim.slot, s);
    start.onEnd = FreeClaimedSlot;
    start.onEndArgument = argument;
    RunSession(start);
}

}  // namespace

RelayChannel ChooseRelayChannel(uint8_t wanted) {
    if (!IsServedChannel(wanted)) {
        return RelayChannel{0, kDefaultPictureWidth, kDefaultPictureHeight};
    }
    return RelayChannel{wanted, serverState.pictureWidth[wanted].load(std::memory_order_relaxed),
                        serverState.pictureHeight[wanted].load(std::memory_order_relaxed)};
}

void BuildRelayRegistration(uint8_t (&buffer)[kRelayBufferSize], const RelayRequest& record,
                            const RelayChannel& channel) {
    std::memset(buffer, 0, sizeof(buffer));
    PutU32(buffer, 0, kRegistrationCode);
    for (uint32_t i = 0; i < 8; ++i) {
        PutU32(buffer, kRegistrationDataOffset + 4 * i, record.registrationData[i]);
    }
    PutU32(buffer, kRegistrationChannelOffset, static_cast<uint32_t>(channel.channel));
    PutU32(buffer, kRegistrationWidthOffset, channel.width);
    PutU32(buffer, kRegistrationHeightOffset, channel.height);
}

uint32_t RelayEndpointAddress(const RelayRequest& record) {
    char text[kAddressFieldSize + 1];
    std::memcpy(text, record.address, kAddressFieldSize);
    text[kAddressFieldSize] = '\0';
    return platform::AddressFromText(text);
}

bool StartRelayWorker(RelayClaim claim) {
    return platform::StartThread(RelayConnectThread, RelayClaimArgument(claim));
}
