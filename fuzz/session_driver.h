// Drives one whole session of the library, on its own thread as the listener
// starts it, from the phone's end of a socket pair: the phone sends its
// opening request, the second message once the open reply is in; the host
// pushes its frames once the phone watches, as an encoder does; then the
// phone sends a block of stream commands and reads everything the server
// sends. The server's side must answer only in the protocol's messages,
// deliver only frames the host pushed, end by itself and give back every
// ring.
#pragma once

#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffering/channel_table.h"
#include "engine/seams/engine_threads.h"
#include "fast_clock.h"
#include "fuzz_support.h"
#include "mobilestream.h"
#include "opening/phone_protocol.h"
#include "opening/session_thread.h"
#include "phone/phone_replies.h"
#include "phone/stream_reader.h"
#include "platform/platform.h"
#include "relay/relay_slots.h"
#include "relay/seams/relay_views.h"
#include "state/server_state.h"

namespace session_fuzz {

constexpr int kPhoneWaitMs = 5000;  // far above any pause of the session
constexpr size_t kMaxFrames = 6;
// Passes of 20 ms for a ChangeChannel's 100 ms, the viewer's detach and the
// first looks of its close's linger, which ends once the phone has it all.
constexpr int64_t kClosePasses = 16;

struct HostFrame {
    int32_t type;
    std::vector<uint8_t> data;
};

struct Script {
    int32_t origin = -1;
    int32_t channelCount = 1;
    std::vector<uint8_t> opening;
    std::vector<uint8_t> second;
    std::vector<uint8_t> commands;
    std::vector<HostFrame> frames;  // pushed once the phone watches
};

// The host takes its key-frame requests; its encoder's next frames follow
// on its own thread.
inline int32_t MOBILE_CALL TakeKeyFrameRequest(int32_t, int32_t) { return 0; }

inline int32_t MOBILE_CALL SetSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t) {
    return 0;
}

// The library's threads beside its senders and lanes, which outlive a
// session: the opening's, while it runs. A lane's thread is counted as a
// lane a little later than as a thread, and no longer: 0 means none.
inline int32_t SessionThreads() {
    return platform::ActiveThreads() - SendersRunning() - LanesRunning();
}

// Once per process: a started library whose listener binds nothing (the
// port's low 16 bits are 0), so the target drives sessions alone.
inline void StartLibrary() {
    EnterScratchDirectory();
    setenv("MOBILESTREAM_REGISTRY", "registry.ini", 1);
    FUZZ_CHECK(system("mkdir -p SysConfig User") == 0);
    WriteWholeFile("SysConfig/SysSet.ext", "[Transfers Options]\r\nMobileStreamPort=65536\r\n");
    WriteWholeFile("registry.ini", "[Software\\DNSClient]\r\nHost=cam7\r\n");
    FUZZ_CHECK(InitMobileDll() == 0);
    for (int i = 0; i < 200 && SessionThreads() > 0; ++i) usleep(10000);
    Mobile_SetMakeIFrameEx(TakeKeyFrameRequest);
    Mobile_SetIBPSubStreamEx(SetSubStream);
}

inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Reads up to want bytes (all that come when want is 0) until the server
// closes; aborts when the server neither sends nor closes within the wait.
inline void Receive(int fd, std::vector<uint8_t>* into, size_t want) {
    uint8_t chunk[65536];
    while (want == 0 || into->size() < want) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, kPhoneWaitMs);  // the engine's timer interrupts
        } while (ready < 0 && errno == EINTR);
        FUZZ_CHECK(ready == 1);  // a session that hangs is a finding
        const size_t room = want == 0 ? sizeof(chunk) : std::min(sizeof(chunk), want - into->size());
        const ssize_t got = recv(fd, chunk, room, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        into->insert(into->end(), chunk, chunk + got);
    }
}

// The server's messages on a viewing connection: command replies and the
// packets of frames, every completed frame one the host pushed. The stream
// may end inside a message (the server stopped) but never break.
inline void CheckStream(const Script& script, const std::vector<uint8_t>& stream, bool compact) {
    static PhoneStreamReader* reader = new PhoneStreamReader;
    StartStreamReader(reader, compact);
    size_t at = 0;
    while (at < stream.size()) {
        size_t used = 0;
        const StreamEvent event = ReadStream(reader, stream.data() + at, stream.size() - at, &used);
        at += used;
        FUZZ_CHECK(event != StreamEvent::kError);
        if (event != StreamEvent::kFrame) continue;
        const FrameAssembler& frame = reader->assembler;
        bool pushed = false;
        for (const HostFrame& host : script.frames) {
            pushed = pushed || (host.data.size() == frame.length - kFrameHeaderSize &&
                                std::memcmp(host.data.data(), frame.image + kFrameHeaderSize,
                                            host.data.size()) == 0);
        }
        FUZZ_CHECK(pushed);
    }
}

inline uint32_t CodeOf(const std::vector<uint8_t>& message) {
    MessageBuffer buffer{};
    if (!message.empty()) {
        std::memcpy(buffer, message.data(), std::min<size_t>(message.size(), sizeof(buffer)));
    }
    return RequestCode(buffer);
}

// The session's second receive once the second message is in: what the
// opening request left beyond the 412 bytes of the first receive, then the
// second message, up to 412 bytes in all, as a byte stream has it. A receive
// made before the second message arrives takes the leftover alone, too short
// for a request, and the session closes: the stream check allows both.
inline std::vector<uint8_t> SecondRequestAsRead(const Script& script) {
    std::vector<uint8_t> bytes;
    if (script.opening.size() > kMessageBufferSize) {
        bytes.assign(script.opening.begin() + kMessageBufferSize, script.opening.end());
    }
    bytes.insert(bytes.end(), script.second.begin(), script.second.end());
    if (bytes.size() > kMessageBufferSize) bytes.resize(kMessageBufferSize);
    return bytes;
}

inline StreamOptions OptionsOf(const std::vector<uint8_t>& opening, bool relayStart) {
    MessageBuffer buffer{};
    if (!opening.empty()) {
        std::memcpy(buffer, opening.data(), std::min<size_t>(opening.size(), sizeof(buffer)));
    }
    if (relayStart) {
        StreamOptions options;
        ParseRelayStart(buffer, &options);
        return options;
    }
    OpenFields fields;
    ParseOpenRequest(buffer, &fields);
    return fields.options;
}

// The channel a streaming session watches: the open request's, or the
// relay origin's.
inline int32_t WatchedChannel(const Script& script, int32_t origin) {
    if (origin >= 0) return origin / 1000;
    MessageBuffer buffer{};
    std::memcpy(buffer, script.opening.data(),
                std::min<size_t>(script.opening.size(), sizeof(buffer)));
    OpenFields fields;
    ParseOpenRequest(buffer, &fields);
    return fields.channel;
}

// The host's encoder: once the phone watches (or its opening has ended
// without a viewer), the frames go in, as MobilePutSubFrame stores them for
// a watched channel. The clock is held until then, so the viewer's idle
// passes do not run out first.
inline void PushFramesOnceWatched(const Script& script, int32_t channel) {
    const uint64_t begun = platform::MonotonicMs();
    bool watched = false;
    while (platform::MonotonicMs() - begun < 2000) {
        watched = HasChannelEntry(channel) && ChannelViewerCounts(ChannelAt(channel)).all > 0;
        if (watched || SessionThreads() == 0) break;
        sched_yield();
    }
    if (watched) {
        for (const HostFrame& frame : script.frames) {
            MobilePutSubFrame(channel, frame.data.data(), static_cast<uint32_t>(frame.data.size()),
                              frame.type);
        }
    }
    HoldClock(false);
}

inline void Run(const Script& script) {
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    serverState.channelCount.store(script.channelCount, std::memory_order_relaxed);
    serverState.serverRunning.store(1, std::memory_order_relaxed);
    // No bound until the frames are in.
    StopServerAfterPasses(-1);

    // A relay session runs on a slot that its worker claimed, as the relay
    // drain hands it out, and frees once the session has returned.
    RelayClaim claim{-1, 0};
    int32_t origin = script.origin;
    if (origin >= 0) {
        FUZZ_CHECK(ClaimRelaySlot(RelayRequest{}, static_cast<uint8_t>(origin / 1000), &claim));
        origin = origin / 1000 * 1000 + claim.slot;
    }
    const int phone = fds[0];
    FUZZ_CHECK(StartSession(SessionStart{origin, static_cast<platform::Socket>(fds[1])}));
    std::vector<uint8_t> received;
    const uint32_t code = CodeOf(script.opening);
    const bool relayStart = origin >= 0 && code == kStartCode &&
                            script.opening.size() >= kOpeningMinSize;
    bool streaming = relayStart;
    if (relayStart) HoldClock(true);
    if (SendAll(phone, script.opening)) {
        if (code == kOpenCode && script.opening.size() >= kOpeningMinSize) {
            std::vector<uint8_t> reply;
            Receive(phone, &reply, kOpenReplySize);
            OpenReplyFields fields;
            if (reply.size() == kOpenReplySize) {
                FUZZ_CHECK(ParseOpenReply(reply.data(), kOpenReplySize, &fields));
                const std::vector<uint8_t> read = SecondRequestAsRead(script);
                streaming = read.size() >= kOpeningMinSize && CodeOf(read) == kStartCode;
                if (streaming) HoldClock(true);
                streaming = SendAll(phone, script.second) && streaming;
            } else {
                FUZZ_CHECK(reply.empty());  // closed without a reply
            }
        }
    }
    if (streaming) PushFramesOnceWatched(script, WatchedChannel(script, origin));
    HoldClock(false);
    // The bound lets each command and frame have its passes, a ChangeChannel
    // its pause and its close, and then stops the session.
    StopServerAfterPasses(static_cast<int64_t>(script.commands.size() / kStreamCommandSize +
                                               script.frames.size()) +
                          kClosePasses);
    if (streaming) SendAll(phone, script.commands);
    shutdown(phone, SHUT_WR);
    Receive(phone, &received, 0);
    close(phone);

    // The session returns right after its close, which the phone has seen.
    bool returned = false;
    for (int i = 0; i < 100000 && !returned; ++i) {
        returned = SessionThreads() == 0;
        if (i < 1000) {
            sched_yield();
        } else {
            usleep(100);
        }
    }
    FUZZ_CHECK(returned);
    if (code == kLoginRequestCode && script.opening.size() >= kOpeningMinSize) {
        LoginReplyFields login;
        FUZZ_CHECK(received.empty() ||
                   ParseLoginReply(received.data(), static_cast<uint32_t>(received.size()), &login));
    } else if (streaming) {
        CheckStream(script, received, IsCompact(OptionsOf(script.opening, relayStart).clientVersion));
    } else {
        FUZZ_CHECK(received.empty());
    }
    // The session's counts are taken away exactly once, and the last
    // viewer's ring goes back.
    for (int32_t ch = 0; ch < kMaxChannels; ++ch) {
        FUZZ_CHECK(ChannelAt(ch).ring.load() == nullptr);
        FUZZ_CHECK(ChannelViewerCounts(ChannelAt(ch)).all == 0);
    }
    if (claim.slot >= 0) FreeRelaySlot(claim);
    FUZZ_CHECK(RelayWorkerCount() == 0);
}

// Host frames from the input: a few, of the types a host sends.
inline std::vector<HostFrame> FramesFrom(FuzzedDataProvider& input) {
    static constexpr int32_t kTypes[] = {0, 1, 9, 21, 22, 5};
    std::vector<HostFrame> frames(input.ConsumeIntegralInRange<size_t>(0, kMaxFrames));
    for (HostFrame& frame : frames) {
        frame.type = kTypes[input.ConsumeIntegralInRange<size_t>(0, 5)];
        const size_t size = input.ConsumeIntegralInRange<size_t>(1, 3000);
        frame.data = input.ConsumeBytes<uint8_t>(size);
        if (frame.data.empty()) frame.data.push_back(0);
    }
    return frames;
}

}  // namespace session_fuzz
