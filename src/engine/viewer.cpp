// A viewer's making, attach, detach and close. attachLock of the viewer's channel is
// held for the whole of Attach and of Detach, the host's calls included.
#include "engine/viewer.h"

#include <new>

#include "buffering/channel_table.h"
#include "state/server_state.h"

namespace {

// Carries a viewer from its making to its freeing. NewViewer sets the start state, AttachViewer
// starts its rate session and counts it on the channel's ring, DetachViewer takes the counts away,
// and CloseViewer ends the connection and frees the memory. The ring is what a channel's viewers
// share: the first attach takes it from the pool and the last detach gives it back, so an attached
// viewer must be detached before it is closed.
uint32_t CountDown(uint32_t count) { return count > 0 ? count - 1 : 0; }

int64_t SystemAcked(void* raw) {
    return platform::SocketBytesAcked(static_cast<const Viewer*>(raw)->connection);
}

}  // namespace

AckSource AcksOf(Viewer* v) { return AckSource{SystemAcked, v}; }

Viewer* NewViewer(platform::Socket connection, int32_t channel, bool remote,
                  const StreamOptions& options, ViewerEnd onEnd, void* onEndArgument) {
    Viewer* v = new (std::nothrow) Viewer{};
    if (v == nullptr) return nullptr;
    v->connection = connection;
    v->channel = channel;
    v->remote = remote;
    v->onEnd = onEnd;
    v->onEndArgument = onEndArgument;
    v->options = options;
    v->readPos = -1;
    v->lastSequence = 0;
    v->readMode = ReadMode::kSearch;
    v->lastKind = kKindKey;
    v->rate.channel = channel;
    v->rate.remote = remote;
    v->setIndex = -1;
    v->sentWhole = true;
    v->end = SessionEnd::kShutdown;
    return v;
}

void AskForKeyFrame(int32_t channel) {
    const MakeIFrameProc proc = serverState.makeIFrameProc.load(std::memory_order_relaxed);
    // Without a procedure, or with the host closed to calls, nothing is counted either: the
    // counter holds requests really made.
    if (proc != nullptr && HostOpen()) {
        proc(channel, 1);
        CountViewer(channel, &ViewerCounters::keyFrameRequests);
    }
}

bool AttachViewer(Viewer* v) {
    Channel& channel = ChannelAt(v->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) ring = AttachRing(channel);
    if (ring == nullptr) return false;
    BeginRateSession(channel, &v->rate, ring);
    v->joinedAtSequence = channel.sequence;
    v->joinedAtMs = platform::MonotonicMs();
    AttachProfile(channel, &v->rate);
    // Counted before the host is asked, under the same hold: a host that
    // stores the key frame from inside its procedure finds its viewer.
    if (v->remote) {
        ++channel.remoteViewers;
    } else {
        ++channel.localViewers;
    }
    SetChannelViewers(channel, ring, ring->viewerCount.load(std::memory_order_relaxed) + 1);
    AskForKeyFrame(v->channel);
    return true;
}

void DetachViewer(Viewer* v) {
    Channel& channel = ChannelAt(v->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) return;  // the library took it down already
    const uint32_t viewers = CountDown(ring->viewerCount.load(std::memory_order_relaxed));
    if (v->remote) {
        channel.remoteViewers = CountDown(channel.remoteViewers);
    } else {
        channel.localViewers = CountDown(channel.localViewers);
    }
    SetChannelViewers(channel, ring, viewers);
    if (viewers > 0) return;
    RestoreProfile(channel);
    DetachRing(channel);
}

void CloseViewer(Viewer* v, CloseHow how) {
    platform::SocketSetLinger(v->connection, how == CloseHow::kReset, 0);
    platform::SocketShutdown(v->connection);
    platform::SocketClose(v->connection);
    ReportSessionEnd(v->channel, v->peerAddress, v->peerPort, v->relay, v->end);
    const ViewerEnd onEnd = v->onEnd;
    void* argument = v->onEndArgument;
    delete v;
    if (onEnd != nullptr) onEnd(argument);
}
