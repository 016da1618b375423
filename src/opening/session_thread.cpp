// One phone connection's opening: set-up, the opening request (login, open
// or relay start) with its blocking waits and pauses, then the attach to the
// channel's ring and the hand-over of the viewer to its channel's sender,
// which streams from there. A session that ends before the hand-over closes
// its connection itself.
#include "opening/session_thread.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "diag/log.h"
#include "engine/sender.h"
#include "engine/viewer.h"
#include "engine/viewer_report.h"
#include "opening/ddns_name.h"
#include "opening/phone_protocol.h"

namespace {

// Connection set-up.
constexpr uint16_t kLingerSeconds = 1;
constexpr uint32_t kSocketTimeoutMs = 5000;
constexpr int32_t kSocketBufferBytes = 32768;

// Pauses and waits.
constexpr uint32_t kLoginClosePauseMs = 200;
constexpr uint32_t kUnknownCodePauseMs = 200;
constexpr uint32_t kStartRequestWaitMs = 800;

// The opening's buffers, made once when it starts, off the thread's stack.
struct alignas(64) SessionBuffers {
    MessageBuffer message;  // requests, replies
    alignas(64) LoginReplyBuffer loginReply;
};

struct Session {
    platform::Socket connection;
    int32_t relaySlot;  // -1: the listener's session
    int32_t channel;    // -1 until a channel is opened
    bool remote;
    StreamOptions options;
    SessionBuffers* buffers;
    uint32_t peerAddress;
    uint16_t peerPort;
    SessionEnd end;
};

enum class Next { kClose, kAttach };

void Begin(Session* s, const SessionStart& start) {
    s->connection = start.connection;
    s->relaySlot = start.IsRelay() ? start.RelaySlot() : -1;
    s->channel = start.IsRelay() ? start.RelayChannel() : -1;
    s->remote = start.IsRemote();
    s->options = StreamOptions{};
    s->buffers = nullptr;
    platform::SocketPeer(s->connection, &s->peerAddress, &s->peerPort);
    s->end = SessionEnd::kShutdown;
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

// The StartRequest that follows the open reply within its wait. False, with
// what came instead in missing, for the log, when it does not.
bool ReceiveStart(Session* s, char* missing, uint32_t size) {
    MessageBuffer& message = s->buffers->message;
    platform::Error failure;
    const platform::WaitResult ready =
        platform::SocketWaitReadable(s->connection, kStartRequestWaitMs, &failure);
    if (ready == platform::WaitResult::kTimedOut) {
        std::snprintf(missing, size, "no StartRequest within %u ms", kStartRequestWaitMs);
        return false;
    }
    int32_t got = -1;
    if (ready == platform::WaitResult::kReadable) {
        std::memset(message, 0, sizeof(message));
        got = platform::SocketReceive(s->connection, message, sizeof(message), &failure);
    }
    if (got < 0) {
        char reason[128];
        platform::SocketErrorText(failure, reason, sizeof(reason));
        std::snprintf(missing, size, "no StartRequest, %s failed: %s",
                      ready == platform::WaitResult::kFailed ? "its wait" : "its receive", reason);
    } else if (got == 0) {
        std::snprintf(missing, size, "the phone closed the connection instead of a StartRequest");
    } else if (got < static_cast<int32_t>(kOpeningMinSize)) {
        std::snprintf(missing, size, "a message of %d bytes instead of a StartRequest (%u or more)",
                      got, kOpeningMinSize);
    } else if (RequestCode(message) != kStartCode) {
        std::snprintf(missing, size, "a message with code %u instead of a StartRequest (%u)",
                      RequestCode(message), kStartCode);
    } else {
        return true;
    }
    return false;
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
    char missing[192];
    if (!ReceiveStart(s, missing, sizeof(missing))) {
        Log(LogKind::kOpen, MOBILE_LOG_WARNING, "open refused: channel %d from %s: %s",
            fields.channel, Peer(s).text, missing);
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

// Attaches the viewer and hands it to its sender. False when the session
// ends here: no ring, no sender running, or the server stopped meanwhile; what was
// counted is taken away again.
bool AttachAndHandOver(Session* s, const SessionStart& start) {
    Viewer* viewer = NewViewer(s->connection, s->channel, s->remote, s->options, start.onEnd,
                               start.onEndArgument);
    if (viewer == nullptr) return false;
    viewer->peerAddress = s->peerAddress;
    viewer->peerPort = s->peerPort;
    viewer->relay = s->relaySlot >= 0;
    if (!AttachViewer(viewer)) {
        s->end = SessionEnd::kNoRing;
        delete viewer;
        return false;
    }
    if (Running() && HandOver(viewer)) return true;
    DetachViewer(viewer);
    delete viewer;
    return false;
}

void Close(Session* s, const SessionStart& start) {
    platform::SocketShutdown(s->connection);
    platform::SocketClose(s->connection);
    if (start.onEnd != nullptr) start.onEnd(start.onEndArgument);
}

void OwnedSessionThread(void* raw) {
    const SessionStart start = *static_cast<SessionStart*>(raw);
    delete static_cast<SessionStart*>(raw);
    RunSession(start);
}

}  // namespace

// A viewer handed over reports its own end, where it leaves.
void RunSession(const SessionStart& start) {
    Session session;
    Begin(&session, start);
    session.buffers = new (std::nothrow) SessionBuffers;
    bool handedOver = false;
    if (session.buffers != nullptr && SetUpConnection(session.connection) &&
        Opening(&session) == Next::kAttach) {
        handedOver = AttachAndHandOver(&session, start);
        if (!handedOver) {
            ReportSessionEnd(session.channel, session.peerAddress, session.peerPort,
                             session.relaySlot >= 0, session.end);
        }
    }
    delete session.buffers;
    if (!handedOver) Close(&session, start);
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
