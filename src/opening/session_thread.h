// The session thread: opens one phone connection, accepted by the listener
// or opened by a relay worker: a login, or an open and its start request,
// after which the attached viewer goes to its channel's sender. The session
// owns its socket from its first instruction until it closes it or hands
// the viewer over; the viewer's close then belongs to the engine.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// origin -1: a remote client of the listener; any other negative value: a
// local one; 0 or more: a relay connection, channel x 1000 + relay slot.
struct SessionStart {
    int32_t origin;
    platform::Socket connection;
    // Called once, on whichever thread closes the connection, right after
    // the close: the session's end, however it ends.
    void (*onEnd)(void* argument) = nullptr;
    void* onEndArgument = nullptr;

    static constexpr int32_t kRemoteOrigin = -1;
    static constexpr int32_t kLocalOrigin = -2;
    static constexpr int32_t kRelayOriginBase = 1000;

    static SessionStart ListenerRemote(platform::Socket connection) {
        return SessionStart{kRemoteOrigin, connection};
    }
    static SessionStart ListenerLocal(platform::Socket connection) {
        return SessionStart{kLocalOrigin, connection};
    }
    static SessionStart Relay(int32_t channel, int32_t slot, platform::Socket connection) {
        return SessionStart{channel * kRelayOriginBase + slot, connection};
    }
    bool IsRelay() const { return origin >= 0; }
    bool IsRemote() const { return origin == kRemoteOrigin || IsRelay(); }
    int32_t RelayChannel() const { return origin / kRelayOriginBase; }
    int32_t RelaySlot() const { return origin % kRelayOriginBase; }
};

// Runs the session's opening on the calling thread (relay workers, tests);
// returns once the connection is closed or its viewer handed over.
void RunSession(const SessionStart& start);

// Starts a session on a thread of its own with a copy of start. Returns
// false when no thread could be made: the socket then stays the caller's.
bool StartSession(const SessionStart& start);
