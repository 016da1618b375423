// One phone connection: set-up, the opening request (login, open or relay
// start), attach to the channel's ring, the streaming loop with its command
// poll and rate steps, detach and close. attachLock of the session channel
// is held for the whole of Attach and of Detach and never while sending or
// receiving; ReadFrame takes frameLock by itself.
#include "session/session_thread.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "buffering/frame_ring.h"
#include "buffering/ring_pool.h"
#include "diag/log.h"
#include "session/ddns_name.h"
#include "session/frame_packets.h"
#include "session/phone_protocol.h"
#include "session/rate_control.h"
#include "session/viewer_report.h"

namespace {

// Connection set-up.
constexpr uint16_t kLingerSeconds = 1;
constexpr uint32_t kSocketTimeoutMs = 5000;
constexpr int32_t kSocketBufferBytes = 32768;

// Pauses and waits.
constexpr uint32_t kLoginClosePauseMs = 200;
constexpr uint32_t kUnknownCodePauseMs = 200;
constexpr uint32_t kStartRequestWaitMs = 800;
constexpr uint32_t kCommandPollMs = 20;
constexpr uint32_t kFrameWaitMs = 20;
constexpr uint32_t kChangeChannelPauseMs = 100;

// Passes in a row without a frame after which the session gives up.
constexpr int32_t kIdlePassLimit = 500;

// A send cut short after waiting this long has met the send time-out: the
// phone took nothing for that time.
constexpr uint64_t kNoProgressMs = kSocketTimeoutMs * 9 / 10;
// At most one line per viewer in this time about the frames it lost.
constexpr uint64_t kSlowViewerLineMs = 10000;

// Everything large the session needs, made once when it starts: no frame or
// packet allocates, and nothing large sits on the thread's stack.
struct alignas(64) SessionBuffers {
    FrameSlot frame;                    // ReadFrame's copy of the frame
    alignas(64) PackedFrame packets;    // the frame's packets, sent in one call
    alignas(64) MessageBuffer message;  // requests, replies
    alignas(64) LoginReplyBuffer loginReply;
};

static_assert(alignof(SessionBuffers) == 64 && offsetof(SessionBuffers, frame) == 0,
              "the frame buffer starts the block, on a cache line");

struct Session {
    platform::Socket connection;
    int32_t relaySlot;  // -1: the listener's session
    int32_t channel;    // -1 until a channel is opened
    bool remote;
    StreamOptions options;
    RateSession rate;
    int32_t readPos;
    uint32_t lastSequence;
    ReadMode readMode;
    uint8_t lastKind;
    int32_t idlePasses;
    SessionBuffers* buffers;
    uint32_t peerAddress;
    uint16_t peerPort;
    SessionEnd end;
    LogThrottle lossLine;
};

enum class Next { kClose, kAttach, kDetach, kGoOn };

// A channel as the stream commands' ChangeChannel takes it.
bool InChannelRange(int32_t channel) {
    const int32_t count = serverState.channelCount.load(std::memory_order_relaxed);
    return count > 0 && channel >= 0 && channel < count;
}

void AskForKeyFrame(int32_t channel) {
    const MakeIFrameProc proc = serverState.makeIFrameProc.load(std::memory_order_relaxed);
    if (proc != nullptr) {
        proc(channel, 1);
        CountViewer(channel, &ViewerCounters::keyFrameRequests);
    }
}

uint32_t CountDown(uint32_t count) { return count > 0 ? count - 1 : 0; }

void Begin(Session* s, const SessionStart& start) {
    s->connection = start.connection;
    s->relaySlot = start.IsRelay() ? start.RelaySlot() : -1;
    s->channel = start.IsRelay() ? start.RelayChannel() : -1;
    s->remote = start.IsRemote();
    s->options = StreamOptions{};
    s->rate = RateSession{};
    s->readPos = -1;
    s->lastSequence = 0;
    s->readMode = ReadMode::kSearch;
    s->lastKind = kKindKey;
    s->idlePasses = 0;
    s->buffers = nullptr;
    platform::SocketPeer(s->connection, &s->peerAddress, &s->peerPort);
    s->end = SessionEnd::kShutdown;
    s->lossLine = LogThrottle{};
}

// The phone's address and port, for the log.
struct PeerText {
    char text[kAddressTextSize];
};
PeerText Peer(const Session* s) {
    PeerText peer;
    FormatAddress(peer.text, s->peerAddress, s->peerPort);
    return peer;
}

// The user name as the phone sent it, cut to its field and escaped; the
// password never leaves the request.
void LogLogin(const Session* s, const LoginFields& fields, LoginVerdict verdict) {
    const bool accepted = VerdictAccepted(verdict);
    const int32_t level = accepted ? MOBILE_LOG_INFO : MOBILE_LOG_WARNING;
    if (!LogWanted(level)) return;
    const char* name = fields.userName;
    size_t length = static_cast<size_t>(fields.userNameLength);
    const bool phoneForm = std::string_view(name, length).starts_with(PhoneLoginPrefix);
    if (phoneForm) {
        name += PhoneLoginPrefix.size();
        length -= PhoneLoginPrefix.size();
    }
    char user[kTextFieldSize * 4 + 1];
    EscapeText(user, sizeof(user), name, length);
    Log(LogKind::kLogin, level, "login %s: user \"%s\"%s from %s", VerdictText(verdict), user,
        phoneForm ? " (phone form)" : "", Peer(s).text);
}

bool SetUpConnection(platform::Socket c) {
    return platform::SocketSetBlocking(c, true) &&
           platform::SocketSetLinger(c, true, kLingerSeconds) &&
           platform::SocketSetSendTimeout(c, kSocketTimeoutMs) &&
           platform::SocketSetReceiveTimeout(c, kSocketTimeoutMs) &&
           platform::SocketSetReceiveBuffer(c, kSocketBufferBytes) &&
           platform::SocketSetSendBuffer(c, kSocketBufferBytes);
}

// One receive of a request of 256 to 412 bytes into the cleared buffer.
bool ReceiveRequest(Session* s) {
    MessageBuffer& message = s->buffers->message;
    std::memset(message, 0, sizeof(message));
    return platform::SocketReceive(s->connection, message, sizeof(message)) >=
           static_cast<int32_t>(kOpeningMinSize);
}

void Login(Session* s) {
    LoginFields fields;
    ParseLoginRequest(s->buffers->message, &fields);
    const int32_t verdict = MobileVerify(fields.userName, fields.userNameLength, fields.password,
                                         fields.passwordLength);
    LogLogin(s, fields, verdict);
    char host[kDdnsHostSize];
    const uint32_t valid = LookUpDdnsName(host);
    BuildLoginReply(s->buffers->loginReply, verdict, valid, host);
    if (platform::SocketSend(s->connection, s->buffers->loginReply, kLoginReplySize) > 0) {
        platform::SleepMs(kLoginClosePauseMs);
    }
}

Next Open(Session* s) {
    OpenFields fields;
    ParseOpenRequest(s->buffers->message, &fields);
    if (!IsServedChannel(fields.channel)) {
        Log(LogKind::kOpen, MOBILE_LOG_WARNING,
            "open refused: channel %d from %s: not served (channel count %d)", fields.channel,
            Peer(s).text, serverState.channelCount.load(std::memory_order_relaxed));
        return Next::kClose;
    }
    s->options = fields.options;
    MessageBuffer& message = s->buffers->message;
    const uint32_t size =
        BuildOpenReply(message, fields.channel,
                       serverState.pictureWidth[fields.channel].load(std::memory_order_relaxed),
                       serverState.pictureHeight[fields.channel].load(std::memory_order_relaxed));
    if (platform::SocketSend(s->connection, message, static_cast<int32_t>(size)) <
        static_cast<int32_t>(size)) {
        return Next::kClose;
    }
    if (platform::SocketWaitReadable(s->connection, kStartRequestWaitMs) != 1 ||
        !ReceiveRequest(s) || RequestCode(message) != kStartCode) {
        Log(LogKind::kOpen, MOBILE_LOG_WARNING,
            "open refused: channel %d from %s: no StartRequest within %u ms", fields.channel,
            Peer(s).text, kStartRequestWaitMs);
        return Next::kClose;
    }
    s->channel = fields.channel;
    return Next::kAttach;
}

Next Opening(Session* s) {
    if (!ReceiveRequest(s)) {
        Log(LogKind::kOpen, MOBILE_LOG_DEBUG, "opening failed: no whole request from %s",
            Peer(s).text);
        return Next::kClose;
    }
    switch (RequestCode(s->buffers->message)) {
        case kLoginRequestCode: Login(s); return Next::kClose;
        case kOpenCode: return Open(s);
        case kStartCode:
            // Only a relay connection comes with its channel; one outside the
            // tables has nothing to stream.
            if (s->relaySlot < 0 || !HasChannelEntry(s->channel)) return Next::kClose;
            ParseRelayStart(s->buffers->message, &s->options);
            return Next::kAttach;
        default:
            Log(LogKind::kOpen, MOBILE_LOG_DEBUG, "opening failed: unknown request %u from %s",
                RequestCode(s->buffers->message), Peer(s).text);
            platform::SleepMs(kUnknownCodePauseMs);
            return Next::kClose;
    }
}

// Counts the session on the channel's ring, taking one from the pool for
// the channel's first viewer. False, with nothing counted, when the pool has
// no ring to give.
bool Attach(Session* s) {
    s->rate.channel = s->channel;
    s->rate.remote = s->remote;
    Channel& channel = ChannelAt(s->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) {
        RingPool* pool = channelTable.ringPool.load(std::memory_order_acquire);
        ring = pool != nullptr ? AcquireRing(pool) : nullptr;
        if (ring == nullptr) {
            s->end = SessionEnd::kNoRing;
            return false;
        }
        channel.ring.store(ring, std::memory_order_relaxed);
    }
    BeginRateSession(channel, &s->rate, ring);
    AttachProfile(channel, &s->rate);
    AskForKeyFrame(s->channel);
    if (s->remote) {
        ++ring->remoteViewers;
    } else {
        ++ring->localViewers;
    }
    SetChannelViewers(channel, ring, ring->viewerCount.load(std::memory_order_relaxed) + 1);
    return true;
}

// Takes the session's counts away exactly once; the last viewer restores the
// channel's profile and gives the ring back.
void Detach(Session* s) {
    Channel& channel = ChannelAt(s->channel);
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring == nullptr) return;  // the library took it down already
    const uint32_t viewers = CountDown(ring->viewerCount.load(std::memory_order_relaxed));
    if (s->remote) {
        ring->remoteViewers = CountDown(ring->remoteViewers);
    } else {
        ring->localViewers = CountDown(ring->localViewers);
    }
    SetChannelViewers(channel, ring, viewers);
    if (viewers > 0) return;
    RestoreProfile(channel);
    RingPool* pool = channelTable.ringPool.load(std::memory_order_acquire);
    if (pool == nullptr) return;
    channel.ring.store(nullptr, std::memory_order_relaxed);
    ReleaseRing(pool, ring);
}

// Command replies go unchecked: a broken connection shows at the next frame.
void Reply(Session* s, uint32_t code, int32_t channel, uint32_t rate) {
    MessageBuffer& message = s->buffers->message;
    const uint32_t size = BuildCommandReply(message, code, channel, rate);
    platform::SocketSend(s->connection, message, static_cast<int32_t>(size));
}

Next HandleCommand(Session* s, const StreamCommand& command) {
    switch (command.code) {
        case kChangeChannelCode:
            Reply(s, kChangeChannelReplyCode, command.second, 0);
            if (InChannelRange(command.second)) {
                platform::SleepMs(kChangeChannelPauseMs);
                s->end = SessionEnd::kChangeChannel;
                return Next::kDetach;
            }
            return Next::kGoOn;
        case kSetRateCode:
            if (IsServedChannel(command.first)) RateRequest(command.first, command.second);
            Reply(s, kSetRateReplyCode, command.first, 0);
            return Next::kGoOn;
        case kGetRateCode: {
            const uint32_t rate =
                IsServedChannel(command.first) ? ChannelStreamRate(command.first) : 0;
            Reply(s, kGetRateReplyCode, command.first, rate);
            return Next::kGoOn;
        }
        case kSideFrameSwitchCode:
            if (command.second == kSideFramesOff) s->options.sideFrames = 0;
            if (command.second == kSideFramesOn) s->options.sideFrames = 1;
            return Next::kGoOn;
        default: return Next::kGoOn;
    }
}

// A command the phone sent since the last pass, if a whole one arrived.
Next PollCommand(Session* s) {
    if (platform::SocketWaitReadable(s->connection, kCommandPollMs) != 1) return Next::kGoOn;
    CommandBuffer command = {};
    if (platform::SocketReceive(s->connection, command, sizeof(command)) !=
        static_cast<int32_t>(kStreamCommandSize)) {
        return Next::kGoOn;
    }
    return HandleCommand(s, ParseStreamCommand(command));
}

// Frames that went by without reaching this viewer: it fell behind, or
// waited for a frame to start from.
void CountLoss(Session* s, const FrameSlot& frame) {
    const uint64_t lost = frame.sequence - s->lastSequence - 1;
    CountViewer(s->channel, &ViewerCounters::framesLost, lost);
    uint64_t inLine = 0;
    if (LogThrottleDue(&s->lossLine, platform::MonotonicMs(), kSlowViewerLineMs, lost, &inLine)) {
        Log(LogKind::kSlowViewer, MOBILE_LOG_WARNING,
            "slow viewer: channel %d, %s %s lost %u frames", s->channel,
            s->relaySlot >= 0 ? "relay" : "phone", Peer(s).text, static_cast<unsigned>(inLine));
    }
}

// The frame ReadFrame just copied from slot: its packets go out in one send.
// A send short of them has cut a packet, so the phone's framing is lost.
Next SendFrame(Session* s, int32_t slot) {
    const FrameSlot& frame = s->buffers->frame;
    if (s->lastSequence != 0 && frame.sequence > s->lastSequence + 1) CountLoss(s, frame);
    s->rate.lastIndex = static_cast<uint32_t>(slot);
    s->readPos = slot + 1;
    s->lastSequence = frame.sequence;
    s->idlePasses = 0;
    if (s->readMode != ReadMode::kSequential && StartsSequence(frame.type)) {
        s->readMode = ReadMode::kSequential;
    }
    s->lastKind = PacketKind(frame.type);
    if ((IsSideKind(s->lastKind) && s->options.sideFrames == 0) || frame.length == 0) {
        return Running() ? Next::kGoOn : Next::kDetach;
    }
    const uint32_t size =
        PackFrame(&frame, IsCompact(s->options.clientVersion), s->buffers->packets);
    const uint64_t before = platform::MonotonicMs();
    platform::Error error = platform::Error::kNone;
    const int32_t sent = platform::SocketSend(s->connection, s->buffers->packets,
                                              static_cast<int32_t>(size), &error);
    if (sent > 0) {
        CountViewer(s->channel, &ViewerCounters::bytesSent, static_cast<uint32_t>(sent));
    }
    if (sent < static_cast<int32_t>(size)) {
        // Cut short with some bytes gone: the time-out ran out meanwhile.
        const bool stalled = error == platform::Error::kTimedOut ||
                             (sent > 0 && platform::MonotonicMs() - before >= kNoProgressMs);
        if (Running()) s->end = stalled ? SessionEnd::kNoProgress : SessionEnd::kPhoneClosed;
        return Next::kDetach;
    }
    CountViewer(s->channel, &ViewerCounters::framesSent);
    if (!Running()) return Next::kDetach;
    return Next::kGoOn;
}

// One pass after another until the session detaches.
void Stream(Session* s) {
    Channel& channel = ChannelAt(s->channel);
    for (;;) {
        if (!IsSideKind(s->lastKind) && PollCommand(s) == Next::kDetach) return;
        if (s->idlePasses > kIdlePassLimit) {
            s->end = SessionEnd::kIdleLimit;
            return;
        }
        ++s->idlePasses;
        FrameRing* ring = channel.ring.load(std::memory_order_relaxed);
        if (ring == nullptr) return;
        RatePass(&s->rate,
                 BacklogRatio(ring->writeIndex.load(std::memory_order_relaxed), s->rate.lastIndex));
        const int32_t slot =
            ReadFrame(channel, ring, &s->buffers->frame, s->lastSequence, &s->readPos, s->readMode);
        if (slot >= 0) {
            if (SendFrame(s, slot) == Next::kDetach) return;
            continue;
        }
        switch (slot) {
            case kReadEmpty:
                s->readMode = ReadMode::kSearch;
                s->readPos = -1;
                break;
            case kReadNoStart: s->readMode = ReadMode::kSearch; break;
            case kReadFellBehind:
                s->readMode = ReadMode::kSearch;
                s->rate.calmPasses = 0;
                GapStep(&s->rate);
                AskForKeyFrame(s->channel);
                break;
            case kReadNotYet: break;
            default:  // kReadMissing
                return;
        }
        platform::SleepMs(kFrameWaitMs);
        if (!Running()) return;
    }
}

// A relay session's slot is freed by its worker, with the claim's ticket, as
// soon as the session returns on the worker's thread.
void Close(Session* s) {
    platform::SocketShutdown(s->connection);
    platform::SocketClose(s->connection);
}

void OwnedSessionThread(void* raw) {
    const SessionStart start = *static_cast<SessionStart*>(raw);
    delete static_cast<SessionStart*>(raw);
    RunSession(start);
}

}  // namespace

void RunSession(const SessionStart& start) {
    Session session;
    Begin(&session, start);
    session.buffers = new (std::nothrow) SessionBuffers;
    if (session.buffers != nullptr && SetUpConnection(session.connection) &&
        Opening(&session) == Next::kAttach) {
        if (Attach(&session)) {
            if (Running()) Stream(&session);
            Detach(&session);
        }
        ReportSessionEnd(session.channel, session.peerAddress, session.peerPort,
                         session.relaySlot >= 0, session.end);
    }
    Close(&session);
    delete session.buffers;
}

bool StartSession(const SessionStart& start) {
    auto* copy = new (std::nothrow) SessionStart(start);
    if (copy == nullptr) return false;
    if (!platform::StartThread(OwnedSessionThread, copy)) {
        delete copy;
        return false;
    }
    return true;
}
