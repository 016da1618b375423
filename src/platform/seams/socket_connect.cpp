// The blocking connect of the tests' phones, peers and load programs, made
// of the connect the library itself uses, which it can give up on.
#include "platform/test_seams.h"

namespace platform {

namespace {

// Far beyond any connect on loopback, so that only a fault runs it out.
constexpr uint32_t kConnectBoundMs = 30000;
constexpr uint32_t kWaitSliceMs = 100;

}  // namespace

bool SocketConnect(Socket s, uint32_t address, uint16_t port, Error* error) {
    ConnectState state = SocketConnectStart(s, address, port, error);
    const uint64_t deadline = MonotonicMs() + kConnectBoundMs;
    const bool waited = state == ConnectState::kUnderWay;
    while (state == ConnectState::kUnderWay) {
        const uint32_t left = MsUntil(deadline);
        if (left == 0) {
            if (error != nullptr) *error = Error(Error::kTimedOut);
            break;
        }
        state = SocketConnectWait(s, left < kWaitSliceMs ? left : kWaitSliceMs, error);
    }
    if (state != ConnectState::kConnected) {
        SocketSetBlocking(s, true);
        return false;
    }
    // Linux marks a connect that ended in the background connected only at
    // the socket's next connect call, which then succeeds; Windows answers
    // it with WSAEISCONN. One more call, whose answer does not matter, leaves
    // the socket as a blocking connect does, so that a later connect fails.
    if (waited) SocketConnectStart(s, address, port);
    return SocketSetBlocking(s, true, error);
}

}  // namespace platform
