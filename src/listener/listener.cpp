// The listener thread: set-up, the serving loop, and its stop.
#include "listener/listener.h"

#include <cstdio>

#include "access/client_locality.h"
#include "diag/log.h"
#include "opening/session_thread.h"
#include "platform/platform.h"
#include "relay/relay_queue.h"
#include "state/server_state.h"
#include "wire/host_files.h"

namespace {

// Room for every phone that connects at once, as after a restart of the
// recorder or its network: the cycle accepts one a time, and the others wait
// for their turn in the queue instead of losing their connection attempt.
constexpr int32_t kBacklog = platform::kLargestBacklog;
constexpr uint32_t kWaitMs = 100;
constexpr uint32_t kPauseMs = 20;
constexpr uint32_t kAnyAddress = 0;
constexpr int32_t kWebSiteClash = 8800;
constexpr uint32_t kBindRetryMs = 1000;
constexpr uint32_t kStopCheckMs = 50;

// Stops when StopServer came since StartListener, also while this thread was
// still setting up: a listener that came late must not turn serving back on.
bool StopRequested(uint32_t startStops) {
    return serverState.stopCount.load(std::memory_order_seq_cst) != startStops;
}

void AcceptOne(platform::Socket listening) {
    uint32_t peer = 0;
    const platform::Socket accepted = platform::SocketAccept(listening, &peer);
    if (accepted == platform::kInvalidSocket) return;
    const SessionStart start = IsLocalClient(peer) ? SessionStart::ListenerLocal(accepted)
                                                   : SessionStart::ListenerRemote(accepted);
    if (!StartSession(start)) platform::SocketClose(accepted);
    platform::SleepMs(kPauseMs);
}

// Binds the port, waiting as long as some socket still holds it: on Windows
// the connections a listener before us accepted hold it while they wind
// down, for up to 4 minutes. The wait ends with the stop.
// The first refusal is an error line with the system's reason; the retries
// are debug lines, and the bind that finally succeeds says how many it took.
bool BindWhenFree(platform::Socket listening, uint16_t port, uint32_t startStops) {
    for (uint32_t retries = 0;; ++retries) {
        platform::Error failure;
        const platform::BindResult bound =
            platform::SocketBindReport(listening, kAnyAddress, port, &failure);
        if (bound == platform::BindResult::kBound) {
            if (retries > 0) {
                Log(LogKind::kListener, MOBILE_LOG_INFO, "listener: port %u free after %u retries",
                    static_cast<unsigned>(port), retries);
            }
            return true;
        }
        char error[128];
        platform::SocketErrorText(failure, error, sizeof(error));
        if (bound != platform::BindResult::kInUse) {
            Log(LogKind::kListener, MOBILE_LOG_ERROR, "listener: cannot listen on port %u: %s",
                static_cast<unsigned>(port), error);
            return false;
        }
        if (retries == 0) {
            Log(LogKind::kListener, MOBILE_LOG_ERROR,
                "listener: cannot listen on port %u: %s; retrying every %u ms",
                static_cast<unsigned>(port), error, kBindRetryMs);
        } else {
            Log(LogKind::kListener, MOBILE_LOG_DEBUG, "listener: port %u still in use, retry %u",
                static_cast<unsigned>(port), retries);
        }
        for (uint32_t waited = 0; waited < kBindRetryMs; waited += kStopCheckMs) {
            if (StopRequested(startStops)) return false;
            platform::SleepMs(kStopCheckMs);
        }
    }
}

// Set-up in the order the host relies on: the configuration file is read,
// and written back, only after the socket options were set.
bool SetUp(platform::Socket listening, uint32_t startStops) {
    platform::Error failure;
    if (!platform::SocketSetBlocking(listening, false, &failure) ||
        !platform::SocketSetReuseAddress(listening, &failure)) {
        char error[128];
        platform::SocketErrorText(failure, error, sizeof(error));
        Log(LogKind::kListener, MOBILE_LOG_ERROR, "listener: socket options refused: %s", error);
        return false;
    }
    const uint32_t listenPort = ChooseListenPort();
    // A port whose low 16 bits are 0 would ask the system for any free port,
    // where no phone would look for us.
    const uint16_t port = static_cast<uint16_t>(listenPort & 0xFFFF);
    if (port == 0) {
        Log(LogKind::kListener, MOBILE_LOG_ERROR,
            "listener: MobileStreamPort %u names no port; not serving", listenPort);
        return false;
    }
    if (!BindWhenFree(listening, port, startStops)) return false;
    if (!platform::SocketListen(listening, kBacklog, &failure)) {
        char error[128];
        platform::SocketErrorText(failure, error, sizeof(error));
        Log(LogKind::kListener, MOBILE_LOG_ERROR, "listener: cannot listen on port %u: %s",
            static_cast<unsigned>(port), error);
        return false;
    }
    return true;
}

void Serve(platform::Socket listening, uint32_t startStops) {
    // A stop during set-up must never show as serving, not even for a moment;
    // one that comes between the test and the store is undone at once.
    if (StopRequested(startStops)) return;
    serverState.serverRunning.store(1, std::memory_order_seq_cst);
    if (StopRequested(startStops)) {
        serverState.serverRunning.store(0, std::memory_order_seq_cst);
        return;
    }
    Log(LogKind::kListener, MOBILE_LOG_INFO, "listener: serving on port %u",
        static_cast<unsigned>(platform::SocketLocalPort(listening)));
    platform::Error failure;
    while (!StopRequested(startStops)) {
        RelayTurn();
        const platform::WaitResult ready =
            platform::SocketWaitReadable(listening, kWaitMs, &failure);
        if (ready == platform::WaitResult::kFailed) break;
        if (ready == platform::WaitResult::kReadable) AcceptOne(listening);
        platform::SleepMs(kPauseMs);
        if (serverState.serverRunning.load(std::memory_order_relaxed) == 0) break;
    }
    // Stopping on our own, after a failed wait, stops the whole server.
    if (!StopRequested(startStops)) {
        char error[128];
        platform::SocketErrorText(failure, error, sizeof(error));
        Log(LogKind::kListener, MOBILE_LOG_ERROR,
            "listener: waiting for phones failed: %s; not serving", error);
    }
    serverState.serverRunning.store(0, std::memory_order_seq_cst);
}

}  // namespace

uint32_t ChooseListenPort() {
    char path[platform::kMaxPath];
    if (!platform::HostPath(path, kHostConfigFile)) return kDefaultListenPort;
    const int32_t webSitePort = platform::ProfileReadInt(kWebSiteSection, kWebSitePortKey, 0, path);
    const int32_t configured = platform::ProfileReadInt(kPortSection, kPortKey, 0, path);
    if (configured != 0) return static_cast<uint32_t>(configured);
    const int32_t chosen =
        static_cast<int32_t>(kDefaultListenPort) + (webSitePort == kWebSiteClash ? 1 : 0);
    char text[16];
    std::snprintf(text, sizeof(text), "%d", chosen);
    // A failed write leaves the file as it was; the port is used all the same.
    if (platform::ProfileWriteString(kPortSection, kPortKey, text, path)) {
        Log(LogKind::kListener, MOBILE_LOG_INFO,
            "listener: MobileStreamPort unset, port %d written back", chosen);
    } else {
        Log(LogKind::kListener, MOBILE_LOG_WARNING,
            "listener: MobileStreamPort unset, port %d could not be written back", chosen);
    }
    return static_cast<uint32_t>(chosen);
}

namespace {

void ListenerThread(void* arg) {
    const auto startStops = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    platform::Error failure;
    const platform::Socket listening = platform::SocketOpenStream(&failure);
    if (listening == platform::kInvalidSocket) {
        char error[128];
        platform::SocketErrorText(failure, error, sizeof(error));
        Log(LogKind::kListener, MOBILE_LOG_ERROR, "listener: no socket: %s", error);
        return;
    }
    if (SetUp(listening, startStops)) Serve(listening, startStops);
    platform::SocketClose(listening);
}

}  // namespace

void StartListener() {
    const uint32_t stops = serverState.stopCount.load(std::memory_order_seq_cst);
    platform::StartThread(ListenerThread, reinterpret_cast<void*>(static_cast<uintptr_t>(stops)));
}
