// The fan-out benchmark's load: N viewers in one process, spread over a few
// epoll threads, non-blocking sockets. As phones (--proto phone) they open
// a channel, alternate compact and full packets and local (127.0.0.1) and
// remote (127.1.0.1) source addresses, read the stream with the phone
// side's stream reader and check every frame's sequence; as RTSP clients
// (--proto rtsp) they DESCRIBE, SETUP (TCP interleaved) and PLAY a channel
// and put frames together from the RTP packets. Per frame it records the
// time from the host's stamp to the arrival of the frame's last packet.
// Nothing is logged per frame. One result line at the end.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "common/flag_parser.h"
#include "fanout_common.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "phone/stream_reader.h"
#include "wire/byte_order.h"
#include "wire/frame_types.h"

namespace {

// The values here are the defaults; ParseOptions overwrites them before any worker starts, and
// after that the program only reads them. limit is a time in seconds for the whole run, and it
// works through the deadline that Ramp uses to cap its wait.
struct Options {
    std::string proto = "phone";
    std::string label = "run";
    uint16_t port = 18801;
    uint16_t control = 18900;
    int connections = 16;
    int channels = 16;
    int fps = 25;
    int rampUs = 2000;
    int warmup = 3;
    int seconds = 15;
    int settle = 3;
    int threads = 4;
    int limit = 300;
    std::string latencyOut;
    bool quitServer = true;
    int probes = 32;         // late joiners, after the window
    uint16_t probePort = 0;  // 0: the same port
    int probeGapMs = 60;     // wider than the listener's accept cycle
    int rssEvery = 0;        // seconds; 0: no samples during the window
};

Options gOpt;
std::atomic<bool> gStop{false};
// Opened and closed by Measure, read by the workers with relaxed order, so a frame arriving right
// at an edge of the window may fall on either side of it.
std::atomic<bool> gMeasuring{false};

// ReportUnjoined uses the numeric values as indexes into an array of eight and prints them in this
// order, so a new or moved state needs that array and its format string changed as well.
enum class State {
    Connecting,
    WaitOpenReply,
    Streaming,
    RtspDescribe,
    RtspSetup,
    RtspPlay,
    RtspStreaming,
    Closed,
};

// 131072 bytes. The longest interleaved packet is 4 + 65535 = 65539 bytes, so a whole one fits
// whatever its length field says.
constexpr size_t kRxRoom = 1 << 17;

// One viewer. gConns owns it and epoll carries its bare address, so it must stay at that address
// until the workers are joined. Once Connect has registered the socket, the one worker chosen by
// AddViewer drives the connection.
struct Conn {
    int fd = -1;
    int id = 0;
    bool probe = false;
    int channel = 0;
    bool compact = false;
    bool remote = false;
    State state = State::Connecting;
    std::unique_ptr<uint8_t[]> rx;  // RTSP: what is not yet a whole message
    size_t rxLen = 0;
    // Set for phones only, in PhoneStart; RTSP viewers use rx instead.
    std::unique_ptr<PhoneStreamReader> reader;
    int64_t tConnect = 0;
    // Taken just before the start or PLAY request is sent. Report subtracts it from tFirst to
    // separate the wait for the stream from the connecting and opening.
    int64_t tStart = 0;
    // Stays -1 until a frame with a readable stamp arrives; the reports take a negative value as
    // "never".
    int64_t tFirst = -1;
    int64_t tFirstKey = -1;
    bool haveIndex = false;
    uint32_t lastIndex = 0;
    bool haveSeq = false;
    uint32_t lastSeq = 0;
    // Report compares this with the frame rate to decide whether the viewer stalled.
    uint64_t windowFrames = 0;
    // RTSP
    std::string base;
    std::string session;
    bool haveRtpSeq = false;
    uint16_t lastRtpSeq = 0;
    // True from the packet in which the stamp was found until the marker packet or a break in the
    // sequence.
    bool inFrame = false;
    bool frameKey = false;
    fanout::StampFields frameStamp{};
};

// One epoll thread with its counters. The atomic ones are read by the main thread during the run;
// the plain ones belong to the worker's thread and may be read elsewhere only after Stop has
// joined it.
struct Worker {
    int ep = -1;
    // A phone's receive lands here; its reader keeps what is not yet whole.
    std::unique_ptr<uint8_t[]> rx{new uint8_t[kRxRoom]};
    std::thread thread;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> joined{0};
    std::atomic<int> failed{0};
    std::atomic<int> probesJoined{0};
    uint64_t frames = 0;  // in the window
    uint64_t lost = 0;    // gaps of the host's frame index, whole run
    uint64_t lostWindow = 0;
    uint64_t seqErrors = 0;  // FrameHeader sequence or RTP sequence breaks
    uint64_t malformed = 0;
    uint64_t wrongChannel = 0;
    fanout::Histogram latency;
};

// Only the main thread appends here. Growth moves the unique_ptrs but not the objects, so the
// addresses held by epoll and the threads stay valid.
std::vector<std::unique_ptr<Conn>> gConns;
std::vector<std::unique_ptr<Worker>> gWorkers;

void Fail(Worker& w, Conn& c) {
    // A second call does nothing, so a viewer is counted as failed once and its descriptor is
    // closed once. That matters because the number may be reused by the next socket. Callers
    // further up see Closed and stop working on the connection.
    if (c.state == State::Closed) return;
    epoll_ctl(w.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.state = State::Closed;
    w.failed.fetch_add(1, std::memory_order_relaxed);
}

bool SendAll(int fd, const void* data, size_t size) {
    // A short send counts as failure, since nothing keeps the rest for later; this suits the small
    // requests sent here. MSG_NOSIGNAL turns a connection closed by the peer into an error return
    // instead of a SIGPIPE that would end the process.
    return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A complete frame whose stamp was read; now is the arrival of its last
// packet.
void OnFrame(Worker& w, Conn& c, const fanout::StampFields& stamp, bool key, int64_t now) {
    if (stamp.channel != static_cast<uint32_t>(c.channel)) ++w.wrongChannel;
    // The first frame only sets the starting point, because a viewer may join at any index.
    if (c.haveIndex) {
        if (stamp.index > c.lastIndex + 1) {
            // With 7 as the last index and 10 now, the gap is 10 - 7 - 1 = 2: frames 8 and 9 never
            // came.
            const uint64_t gap = stamp.index - c.lastIndex - 1;
            w.lost += gap;
            if (gMeasuring.load(std::memory_order_relaxed)) w.lostWindow += gap;
        } else if (stamp.index <= c.lastIndex) {
            // A repeated or older index is a fault of order and adds nothing to the losses.
            ++w.seqErrors;
        }
    }
    c.haveIndex = true;
    c.lastIndex = stamp.index;
    if (c.tFirst < 0) {
        c.tFirst = now;
        (c.probe ? w.probesJoined : w.joined).fetch_add(1, std::memory_order_relaxed);
    }
    if (key && c.tFirstKey < 0) c.tFirstKey = now;
    if (gMeasuring.load(std::memory_order_relaxed)) {
        ++w.frames;
        ++c.windowFrames;
        // This needs the host's stamp and NowNs to come from the same clock, which is why host and
        // load have to share a machine.
        w.latency.Add(now - stamp.timeNs);
    }
}

// ---- Phones -----------------------------------------------------------------

void PhoneStart(Worker& w, Conn& c) {
    MessageBuffer msg{};
    const uint32_t n = BuildOpenRequest(msg, kOpeningMinSize, c.channel,
                                        StreamOptions{static_cast<int8_t>(c.compact ? 2 : 1), 0});
    if (!SendAll(c.fd, msg, n)) return Fail(w, c);
    // The reader has to be ready before the state changes: Run passes received bytes to PhoneData
    // as soon as the connection has left Connecting.
    c.reader.reset(new PhoneStreamReader);
    StartStreamReader(c.reader.get(), c.compact);
    ExpectOpeningReply(c.reader.get(), kOpenReplySize);
    c.state = State::WaitOpenReply;
}

// Second step of the phone's opening, reached from PhoneData when the open reply is whole. A reply
// that can't be parsed or names another channel ends the viewer, as its frames could not be
// judged.
void PhoneOpened(Worker& w, Conn& c) {
    OpenReplyFields reply;
    if (!ParseOpenReply(c.reader->message, c.reader->replySize, &reply) ||
        reply.channel != c.channel) {
        ++w.malformed;
        return Fail(w, c);
    }
    MessageBuffer msg{};
    const uint32_t n = BuildStartRequest(msg, kOpeningMinSize);
    c.tStart = fanout::NowNs();
    if (!SendAll(c.fd, msg, n)) return Fail(w, c);
    c.state = State::Streaming;
}

void PhoneFrame(Worker& w, Conn& c, int64_t now) {
    const FrameAssembler& a = c.reader->assembler;
    // The sequence number is the first four bytes of the assembled image, ahead of the stamp that
    // follows the frame header.
    const uint32_t seq = GetU32(a.image, 0);
    // A jump counts as one break however wide it is: 5 followed by 8 adds one. The unsigned sum
    // wraps, so 0 after 4294967295 is in order.
    if (c.haveSeq && seq != c.lastSeq + 1) ++w.seqErrors;
    c.haveSeq = true;
    c.lastSeq = seq;
    fanout::StampFields stamp;
    // The length is tested first so that ReadStamp never looks beyond the assembled frame. A frame
    // without a stamp counts as malformed and never reaches OnFrame, so it does not count as a
    // join either.
    if (a.length < kFrameHeaderSize + fanout::kStampSeiSize ||
        !fanout::ReadStamp(a.image + kFrameHeaderSize, &stamp)) {
        ++w.malformed;
    } else {
        OnFrame(w, c, stamp, a.frame.kind == kKindKey, now);
    }
}

void PhoneData(Worker& w, Conn& c, const uint8_t* rx, size_t size, int64_t now) {
    size_t at = 0;
    // One receive may hold several packets and frames, and each pass handles one event. The loop
    // ends when used has brought at up to size, so ReadStream has to consume input whenever it
    // asks for more. The state is tested too because PhoneOpened can close the connection midway.
    while (at < size && c.state != State::Closed) {
        size_t used = 0;
        const StreamEvent event = ReadStream(c.reader.get(), rx + at, size - at, &used);
        at += used;
        switch (event) {
            case StreamEvent::kNeedMore: break;
            case StreamEvent::kReply:
                if (c.state == State::WaitOpenReply) {
                    PhoneOpened(w, c);
                } else {
                    ++w.malformed;  // a command reply; none is asked for
                }
                break;
            case StreamEvent::kFrame: PhoneFrame(w, c, now); break;
            case StreamEvent::kError:
                // Once the framing is lost, the start of the next packet is unknown and nothing
                // after it can be read, so the viewer ends here. The errors below leave the stream
                // readable and are only counted.
                if (LosesFraming(c.reader->error)) {
                    ++w.malformed;
                    return Fail(w, c);
                }
                if (c.reader->error == StreamError::kPacketOutOfOrder ||
                    c.reader->error == StreamError::kFrameTooLong) {
                    ++w.seqErrors;
                } else {
                    ++w.malformed;
                }
                break;
        }
    }
}

// ---- RTSP clients -------------------------------------------------------------

uint16_t PortOf(const Conn& c) {
    return c.probe && gOpt.probePort != 0 ? gOpt.probePort : gOpt.port;
}

std::string Url(const Conn& c) {
    return "rtsp://127.0.0.1:" + std::to_string(PortOf(c)) + "/ch" + std::to_string(c.channel);
}

bool RtspRequest(Conn& c, const std::string& method, const std::string& url, int cseq,
                 const std::string& extra) {
    // Each line in extra must bring its own line end, because the last "\r\n" added here is the
    // blank line that closes the request.
    std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                    "\r\nUser-Agent: fanout_load\r\n" + extra + "\r\n";
    return SendAll(c.fd, r.data(), r.size());
}

void RtspStart(Worker& w, Conn& c) {
    // Allocated here and not for phones, which would otherwise cost 128 KiB more each;
    // ReportUnjoined therefore tests rx for null.
    c.rx.reset(new uint8_t[kRxRoom]);
    if (!RtspRequest(c, "DESCRIBE", Url(c), 1, "Accept: application/sdp\r\n")) return Fail(w, c);
    c.state = State::RtspDescribe;
}

std::string Header(const std::string& head, const char* name) {
    // The leading line break ties the match to the start of a line, so the status line and text
    // inside values are never taken for the header. The name must match in case as well.
    const std::string key = std::string("\r\n") + name + ":";
    auto p = head.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    while (p < head.size() && head[p] == ' ') ++p;
    const auto e = head.find("\r\n", p);
    // Without a closing line break e is npos, and substr then simply takes the rest. The same
    // empty string stands for a missing header and for an empty value.
    return head.substr(p, e - p);
}

// Takes one RTSP message off the front of rx; 0 while incomplete.
size_t RtspMessage(const Conn& c, std::string* head, std::string* body) {
    const char* rx = reinterpret_cast<const char*>(c.rx.get());
    const std::string_view view(rx, c.rxLen);
    const auto end = view.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    *head = std::string(view.substr(0, end + 2));
    // head was cut at end + 2 so that the last header keeps its line break and Header can find
    // where its value stops.
    const std::string length = Header(*head, "Content-Length");
    const size_t bodySize = length.empty() ? 0 : std::stoul(length);
    // With the blank line found at 100 and a body of 50 bytes, the message needs 100 + 4 + 50 =
    // 154 bytes. Until they are there nothing is consumed and the parse starts afresh after the
    // next receive.
    if (c.rxLen < end + 4 + bodySize) return 0;
    *body = std::string(view.substr(end + 4, bodySize));
    return end + 4 + bodySize;
}

// RTP (RFC 3550) as the RTSP peer sends it, interleaved on the RTSP
// connection (RFC 2326 10.12), and the H.264 NAL units it carries (RFC 6184).
constexpr uint8_t kInterleavedMarker = '$';
constexpr size_t kInterleavedHeaderSize = 4;  // '$', channel, 16-bit length
constexpr uint8_t kRtpChannel = 0;             // interleaved=0-1: RTP on 0, RTCP on 1
constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtpVersion = 2;
constexpr int kRtpVersionShift = 6;
constexpr uint8_t kRtpCsrcCountMask = 0x0F;
constexpr size_t kRtpCsrcSize = 4;
constexpr uint8_t kRtpExtensionBit = 0x10;
constexpr size_t kRtpExtensionHeaderSize = 4;  // profile, 16-bit length in words
constexpr uint8_t kRtpMarkerBit = 0x80;
constexpr size_t kRtpSequenceOffset = 2;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalStapA = 24;  // aggregation: 16-bit size, then the unit, repeated
constexpr uint8_t kNalFuA = 28;    // fragment: the unit's type in the second byte
constexpr size_t kStapSizeLength = 2;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool IsKeyNal(uint8_t type) { return type == kNalIdr || type == kNalSps; }

void RtpPacket(Worker& w, Conn& c, const uint8_t* p, size_t n, int64_t now) {
    // Twelve header bytes and at least one byte of payload are required, and the top two bits of
    // the first byte must give the version.
    if (n < kRtpHeaderSize + 1 || (p[0] >> kRtpVersionShift) != kRtpVersion) {
        ++w.malformed;
        return;
    }
    // h grows to the offset of the payload. Two contributing sources give 12 + 4 * 2 = 20.
    size_t h = kRtpHeaderSize + kRtpCsrcSize * (p[0] & kRtpCsrcCountMask);
    if ((p[0] & kRtpExtensionBit) != 0) {
        if (n < h + kRtpExtensionHeaderSize) return;
        // The extension's length counts 32-bit words without its own four-byte header: from h =
        // 20, a length of 1 gives 20 + 4 + 4 = 28.
        h += kRtpExtensionHeaderSize + 4 * Be16(p + h + 2);
    }
    // Rules out lengths that point past the packet and guarantees that pl[0] below exists.
    if (n <= h) return;
    const bool marker = (p[1] & kRtpMarkerBit) != 0;
    const uint16_t seq = Be16(p + kRtpSequenceOffset);
    // The cast makes the comparison wrap at 16 bits: after 65535 the sum is 65536 as an int, which
    // must become 0 to match the next packet.
    if (c.haveRtpSeq && seq != static_cast<uint16_t>(c.lastRtpSeq + 1)) {
        ++w.seqErrors;
        // A frame with a missing packet is dropped rather than timed. Its marker is then ignored,
        // and OnFrame sees the loss as a gap in the index when the next whole frame comes.
        c.inFrame = false;
    }
    c.haveRtpSeq = true;
    c.lastRtpSeq = seq;
    const uint8_t* pl = p + h;
    const size_t size = n - h;
    const uint8_t nal = pl[0] & kNalTypeMask;
    // A frame begins with the packet that holds the stamp. Packets seen before it are not tied to
    // any frame, and a frame whose stamp packet was lost is never opened.
    if (!c.inFrame) {
        if (const uint8_t* magic = fanout::FindStamp(pl, size)) {
            if (fanout::ReadStampAt(magic, &c.frameStamp)) {
                c.inFrame = true;
                // Cleared before the unit types are looked at below, so a packet that holds both
                // the stamp and a key unit still marks the frame as key.
                c.frameKey = false;
            }
        }
    }
    // A large key picture arrives as fragments whose first byte only says "fragment", so the real
    // type is read from the second byte.
    if (IsKeyNal(nal) || (nal == kNalFuA && size > 1 && (pl[1] & kNalTypeMask) == kNalIdr)) {
        c.frameKey = true;
    } else if (nal == kNalStapA) {
        // i points at a unit's size, starting behind the one-byte aggregation header. With units
        // of 10 and 20 bytes, the types are read at 3 and 15, as i goes from 1 to 1 + 2 + 10 = 13.
        // The condition keeps the type byte inside the payload, and a size of 0 still moves i by
        // two.
        for (size_t i = 1; i + kStapSizeLength < size;) {
            const size_t len = Be16(pl + i);
            if (IsKeyNal(pl[i + kStapSizeLength] & kNalTypeMask)) c.frameKey = true;
            i += kStapSizeLength + len;
        }
    }
    // The marker bit is set on a frame's last packet, so now is the arrival time of the whole
    // frame.
    if (marker && c.inFrame) {
        c.inFrame = false;
        OnFrame(w, c, c.frameStamp, c.frameKey, now);
    }
}

// Consumes whole items from the front of rx and leaves an unfinished one there for the next
// receive. Interleaved packets are taken in every open state, so media that overtakes the PLAY
// reply is not lost.
void RtspData(Worker& w, Conn& c, int64_t now) {
    size_t at = 0;
    while (c.state != State::Closed && at < c.rxLen) {
        const uint8_t* rx = c.rx.get() + at;
        const size_t left = c.rxLen - at;
        if (rx[0] == kInterleavedMarker) {
            if (left < kInterleavedHeaderSize) break;
            const size_t len = Be16(rx + 2);
            if (left < kInterleavedHeaderSize + len) break;
            // Packets on other channels, such as RTCP on 1, are skipped by their length.
            if (rx[1] == kRtpChannel) RtpPacket(w, c, rx + kInterleavedHeaderSize, len, now);
            at += kInterleavedHeaderSize + len;
            continue;
        }
        if (rx[0] != 'R') {  // out of step: resynchronise at the next '$'
            ++w.malformed;
            // The search starts one byte on, so at moves forward in every case. With no marker
            // left, all that was received is dropped.
            const void* d = std::memchr(rx + 1, kInterleavedMarker, left - 1);
            at = d == nullptr ? c.rxLen
                              : static_cast<size_t>(static_cast<const uint8_t*>(d) - c.rx.get());
            continue;
        }
        // An RTSP message at the front: move it down so that it can be read.
        if (at > 0) {
            // RtspMessage reads from the start of c.rx, not from at. rx is stale after the move,
            // which is why the code below uses at and c only.
            std::memmove(c.rx.get(), rx, left);
            c.rxLen = left;
            at = 0;
        }
        std::string head, body;
        const size_t used = RtspMessage(c, &head, &body);
        if (used == 0) break;
        at += used;
        // Twelve characters cover the version and the status code and leave the reason phrase
        // open.
        const bool ok = head.compare(0, 12, "RTSP/1.0 200") == 0;
        // Replies are matched by state and not by CSeq. That works because each request is sent
        // only after the reply to the one before it.
        if (c.state == State::RtspDescribe) {
            if (!ok) return Fail(w, c);
            c.base = Header(head, "Content-Base");
            // The fallback ends in a slash because the control value is appended directly when the
            // SETUP address is built.
            if (c.base.empty()) c.base = Url(c) + "/";
            std::string control = "stream=0";
            // Searching for the value's beginning as well passes over a session-wide "a=control:*"
            // line and finds the first stream's.
            const auto p = body.find("a=control:stream");
            if (p != std::string::npos)
                control = body.substr(p + 10, body.find("\r\n", p) - p - 10);
            if (!RtspRequest(c, "SETUP", c.base + control, 2,
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")) {
                return Fail(w, c);
            }
            c.state = State::RtspSetup;
        } else if (c.state == State::RtspSetup) {
            if (!ok) return Fail(w, c);
            c.session = Header(head, "Session");
            // Cuts parameters off: "1234;timeout=60" becomes "1234". Without a semicolon find
            // gives npos and the whole value stays.
            c.session = c.session.substr(0, c.session.find(';'));
            c.tStart = fanout::NowNs();
            if (!RtspRequest(c, "PLAY", c.base, 3,
                             "Session: " + c.session + "\r\nRange: npt=0-\r\n")) {
                return Fail(w, c);
            }
            c.state = State::RtspPlay;
        } else if (c.state == State::RtspPlay) {
            if (!ok) return Fail(w, c);
            c.state = State::RtspStreaming;
        }
    }
    // Moves the unfinished rest to the front, where Run appends the next receive. The early
    // returns skip this because they leave the connection closed.
    std::memmove(c.rx.get(), c.rx.get() + at, c.rxLen - at);
    c.rxLen -= at;
}

// ---- The epoll threads ----------------------------------------------------------

void Run(Worker& w) {
    epoll_event events[256];
    while (!gStop.load(std::memory_order_relaxed)) {
        // The timeout of 50 ms bounds how long an idle worker takes to notice gStop.
        const int n = epoll_wait(w.ep, events, 256, 50);
        for (int i = 0; i < n; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if (c.state == State::Closed) continue;
            // The first event on a connecting socket tells that the attempt is over, not that it
            // succeeded; SO_ERROR holds the outcome.
            if (c.state == State::Connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
                    Fail(w, c);
                    continue;
                }
                epoll_event ev{};
                // EPOLLOUT is dropped here. Epoll is level-triggered, so an idle socket with room
                // to send would otherwise wake the worker without end.
                ev.events = EPOLLIN | EPOLLRDHUP;
                // EPOLL_CTL_MOD replaces the user data along with the events, so the pointer has
                // to be given again.
                ev.data.ptr = &c;
                epoll_ctl(w.ep, EPOLL_CTL_MOD, c.fd, &ev);
                if (gOpt.proto == "phone")
                    PhoneStart(w, c);
                else
                    RtspStart(w, c);
                continue;
            }
            const bool phone = gOpt.proto == "phone";
            for (;;) {
                // Phones can share the worker's buffer because PhoneData hands every byte to the
                // reader before the next receive. An RTSP viewer appends to its own unfinished
                // bytes.
                uint8_t* into = phone ? w.rx.get() : c.rx.get() + c.rxLen;
                // Never 0: a full RTSP buffer ends the viewer below. A receive of zero bytes would
                // return 0 and look like a close by the peer.
                const size_t room = phone ? kRxRoom : kRxRoom - c.rxLen;
                const ssize_t got = recv(c.fd, into, room, 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got <= 0) {
                    Fail(w, c);
                    break;
                }
                w.bytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                // Taken once per receive and before the parsing, so frames completed by the same
                // receive share one arrival time and the parsing of this one is not part of their
                // latency.
                const int64_t now = fanout::NowNs();
                if (phone) {
                    PhoneData(w, c, into, static_cast<size_t>(got), now);
                } else {
                    c.rxLen += static_cast<size_t>(got);
                    RtspData(w, c, now);
                }
                if (c.state == State::Closed) break;
                if (!phone && c.rxLen == kRxRoom) {  // no message fits: give up on it
                    ++w.malformed;
                    Fail(w, c);
                    break;
                }
                // A receive that fills less than half the room has most likely emptied the socket,
                // so the extra call that would only return EAGAIN is spared. If more has come,
                // level-triggered epoll reports it again.
                if (static_cast<size_t>(got) < room / 2) break;
            }
        }
    }
}

// Runs on the main thread. The connection is handed over by the last step, after which the worker
// may already be using it, so every field must be set before then.
bool Connect(Conn& c, Worker& w) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(c.remote ? 0x7F010001 : INADDR_LOOPBACK);
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(c.fd);
        return false;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(PortOf(c));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.tConnect = fanout::NowNs();
    // EINPROGRESS is the usual answer of a non-blocking connect; Run learns the outcome through
    // EPOLLOUT.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
        close(c.fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    return epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
}

// ---- The server's figures ---------------------------------------------------------

int gControl = -1;

// Asks for one line of figures over the control connection and waits for it. When the exchange
// itself fails, out is left as it was, so callers pass zeroed figures and a missing answer shows
// as zeros.
bool ServerFigures(fanout::ProcessFigures* out) {
    if (gControl < 0) return false;
    if (!SendAll(gControl, "stat\n", 5)) return false;
    char line[256];
    size_t got = 0;
    // One byte is kept back for the terminating zero. The line may come in pieces, so reading goes
    // on until its newline.
    while (got < sizeof line - 1) {
        const ssize_t n = recv(gControl, line + got, sizeof line - 1 - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        if (line[got - 1] == '\n') break;
    }
    line[got] = 0;
    return fanout::ParseFigures(line, out);
}

bool OpenControl() {
    gControl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(gOpt.control);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The control socket blocks, and this ends a receive after 5 s without data, so a silent
    // server cannot hang the run.
    const timeval tv{5, 0};
    setsockopt(gControl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return connect(gControl, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Picks the nearest rank without interpolating. With 10 values, 0.95 gives 0.95 * 9 + 0.5 =
    // 9.05, index 9, the largest. v is a copy because it gets sorted.
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

bool ParseOptions(int argc, char** argv, Options* o) {
    // IntFlag writes through int pointers while the options hold 16-bit ports, so these locals
    // stand in until parsing is done. The ranges given to the flags keep the casts back from
    // cutting anything off.
    int port = o->port, control = o->control, probePort = o->probePort;
    bool quitServer = o->quitServer;
    const std::vector<Flag> flags = {
        CallFlag("--proto",
                 [o](const std::string& v) {
                     o->proto = v;
                     return v == "phone" || v == "rtsp";
                 }),
        TextFlag("--label", &o->label),
        IntFlag("--port", &port, 1, 65535),
        IntFlag("--control", &control, 1, 65535),
        IntFlag("--connections", &o->connections, 1, 8192),
        IntFlag("--channels", &o->channels, 1, 1 << 20),
        IntFlag("--fps", &o->fps, 1, 1000),
        IntFlag("--ramp-us", &o->rampUs, 0, 1 << 30),
        IntFlag("--warmup", &o->warmup, 0, 3600),
        IntFlag("--seconds", &o->seconds, 1, 900),
        IntFlag("--settle", &o->settle, 0, 3600),
        IntFlag("--threads", &o->threads, 1, 64),
        IntFlag("--limit", &o->limit, 10, 1200),
        TextFlag("--latency-out", &o->latencyOut),
        CallFlag("--quit-server",
                 [&quitServer](const std::string& v) {
                     quitServer = v != "0";
                     return true;
                 }),
        IntFlag("--probes", &o->probes, 0, 256),
        IntFlag("--probe-port", &probePort, 0, 65535),
        IntFlag("--probe-gap-ms", &o->probeGapMs, 0, 1 << 20),
        IntFlag("--rss-every", &o->rssEvery, 0, 3600),
    };
    const std::string complaint = ParseFlags(Arguments(argc, argv), 0, flags);
    if (!complaint.empty()) {
        std::fprintf(stderr, "fanout_load: %s\n", complaint.c_str());
        return false;
    }
    o->port = static_cast<uint16_t>(port);
    o->control = static_cast<uint16_t>(control);
    o->probePort = static_cast<uint16_t>(probePort);
    o->quitServer = quitServer;
    return true;
}

// What the phases of a run measure and hand on to the report.
struct RunFigures {
    fanout::ProcessFigures idle{}, t0{}, t1{}, after{};  // the server's, t0 to t1 the window
    int64_t w0 = 0, w1 = 0;
    // BytesIn at the window's two ends; their difference is the traffic of the window.
    uint64_t b0 = 0, b1 = 0;
    double rampSeconds = 0;
    int joinedAtStart = 0;
    int failed = 0, probesFailed = 0;
};

template <typename Member>
int Count(Member member) {
    int n = 0;
    // member points to one of the Worker's atomic counters, so the sum can be taken while the
    // threads run. It is a passing value, as the workers are read one after another.
    for (auto& w : gWorkers) n += ((*w).*member).load();
    return n;
}

uint64_t BytesIn() {
    uint64_t b = 0;
    for (auto& w : gWorkers) b += w->bytes.load();
    return b;
}

void StartWorkers() {
    for (int i = 0; i < gOpt.threads; ++i) {
        auto w = std::make_unique<Worker>();
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        gWorkers.push_back(std::move(w));
    }
    // Threads start only after the list is complete. Its size stays fixed from then on, and
    // AddViewer can index it freely.
    for (auto& w : gWorkers) w->thread = std::thread(Run, std::ref(*w));
}

// Viewer index of its kind: spread evenly over the channels, packet size and
// source address alternating, so that every N holds the four kinds alike.
void AddViewer(int id, int index, bool probe) {
    auto c = std::make_unique<Conn>();
    c->id = id;
    c->probe = probe;
    // Indexes 0 to 3 give compact local, full local, compact remote and full remote, then the
    // pattern repeats. With 16 channels and 4 threads, viewer 6 is compact and remote, on channel
    // 6 and worker 2.
    c->channel = index % gOpt.channels;
    c->compact = (index % 2) == 0;
    c->remote = ((index / 2) % 2) == 1;
    Worker& w = *gWorkers[index % gOpt.threads];
    // Taken before the move: c is empty afterwards, while the Conn itself stays where it is.
    Conn& ref = *c;
    gConns.push_back(std::move(c));
    if (!Connect(ref, w)) {
        ref.state = State::Closed;
        // A viewer that could not even start is counted too, otherwise Ramp would wait for it
        // until its deadline.
        w.failed.fetch_add(1);
    }
}

// Why viewers have no frame yet, on stderr.
void ReportUnjoined() {
    int states[8] = {};
    int noFrame = 0;
    for (auto& c : gConns) {
        ++states[static_cast<int>(c->state)];
        if (c->state != State::Closed && c->tFirst < 0) ++noFrame;
    }
    if (noFrame == 0) return;
    std::fprintf(stderr,
                 "load: %d viewers without a frame; states connecting %d open %d "
                 "streaming %d describe %d setup %d play %d rtsp-streaming %d closed %d\n",
                 noFrame, states[0], states[1], states[2], states[3], states[4], states[5],
                 states[6], states[7]);
    int shown = 0;
    for (auto& c : gConns) {
        // shown is last in the condition, so it counts only viewers that qualify and the first
        // five of them are printed.
        if (c->state != State::Closed && c->tFirst < 0 && shown++ < 5) {
            std::fprintf(stderr, "load: viewer %d state %d rx %zu bytes: %.60s\n", c->id,
                         static_cast<int>(c->state), c->rxLen,
                         c->rx ? reinterpret_cast<const char*>(c->rx.get()) : "");
        }
    }
}

// Connects the viewers at the ramp's pace and waits for their first frames,
// at most 60 s past the ramp and never past what the run's limit leaves.
void Ramp(int64_t deadline, RunFigures* run) {
    const int64_t rampStart = fanout::NowNs();
    for (int i = 0; i < gOpt.connections; ++i) {
        AddViewer(i, i, false);
        // Each wait aims at a time counted from the ramp's start, so slow connects do not add up.
        // At 2000 us, 16 viewers take 32 ms.
        if (gOpt.rampUs > 0) fanout::SleepUntilNs(rampStart + (i + 1) * gOpt.rampUs * 1000LL);
    }
    // With the defaults, warm-up, window, settling and 5 s to spare come to 3 + 15 + 3 + 5 = 26 s,
    // so joining must end 274 s after the start; here the 60 s decide. A small limit can put this
    // in the past, and then there is no wait at all.
    const int64_t joinDeadline =
        std::min(fanout::NowNs() + 60000000000LL,
                 deadline - (gOpt.warmup + gOpt.seconds + gOpt.settle + 5) * 1000000000LL);
    while (Count(&Worker::joined) + Count(&Worker::failed) < gOpt.connections &&
           fanout::NowNs() < joinDeadline) {
        usleep(20000);
    }
    run->rampSeconds = static_cast<double>(fanout::NowNs() - rampStart) / 1e9;
    ReportUnjoined();
    run->joinedAtStart = Count(&Worker::joined);
}

// The measured window, after the warm-up, with the server's memory sampled
// as asked.
void Measure(RunFigures* run) {
    usleep(static_cast<useconds_t>(gOpt.warmup) * 1000000);
    // The server's figures and the byte count are read just outside the window at both ends, so
    // that waiting for the answer takes nothing from the measured time.
    ServerFigures(&run->t0);
    run->b0 = BytesIn();
    run->w0 = fanout::NowNs();
    gMeasuring.store(true);
    if (gOpt.rssEvery > 0) {
        // With a step of 5 and a window of 15 s the samples fall at 5, 10 and 15 s, each timed
        // from w0 so that slow answers do not shift the later ones.
        for (int t = gOpt.rssEvery; t <= gOpt.seconds; t += gOpt.rssEvery) {
            fanout::SleepUntilNs(run->w0 + t * 1000000000LL);
            fanout::ProcessFigures f{};
            ServerFigures(&f);
            std::printf("rss label=%s t=%d rss_kb=%lld threads=%d\n", gOpt.label.c_str(), t,
                        static_cast<long long>(f.rssKb), f.threads);
            std::fflush(stdout);
        }
    }
    fanout::SleepUntilNs(run->w0 + gOpt.seconds * 1000000000LL);
    gMeasuring.store(false);
    run->w1 = fanout::NowNs();
    run->b1 = BytesIn();
    ServerFigures(&run->t1);
}

// Late joiners: the rings hold key frames by now.
void Probe() {
    // Runs with the window closed, so the probes' frames stay out of the latency and frame counts.
    // Their gaps and errors still enter the totals for the whole run.
    const int64_t probeStart = fanout::NowNs();
    for (int i = 0; i < gOpt.probes; ++i) {
        // Ids continue after the viewers', while the index restarts at 0 and gives the probes the
        // same mix of kinds.
        AddViewer(gOpt.connections + i, i, true);
        fanout::SleepUntilNs(probeStart + (i + 1) * gOpt.probeGapMs * 1000000LL);
    }
    // Waits 150 * 20 ms = 3 s at most, and that long whenever a probe fails, since only joined
    // ones are counted.
    for (int i = 0; i < 150 && Count(&Worker::probesJoined) < gOpt.probes; ++i) usleep(20000);
}

// Ends the workers and the viewers, counts the failed ones (a viewer still
// open here never failed; the probes apart), and lets the server settle.
void Stop(RunFigures* run) {
    gStop.store(true);
    // The workers must be finished before the loop below reads states and closes descriptors they
    // were using.
    for (auto& w : gWorkers) w->thread.join();
    for (auto& c : gConns) {
        if (c->state != State::Closed)
            close(c->fd);
        else
            ++(c->probe ? run->probesFailed : run->failed);
    }
    sleep(static_cast<unsigned>(gOpt.settle));
    // Read after the viewers have gone and the settling time is over, to show what the server
    // still holds. The quit comes last because this needs the control connection.
    ServerFigures(&run->after);
    if (gOpt.quitServer) SendAll(gControl, "quit\n", 5);
}

// The one result line, and the latency curve when asked for.
void Report(const RunFigures& run) {
    fanout::Histogram latency;
    uint64_t frames = 0, lost = 0, lostWindow = 0, seqErrors = 0, malformed = 0, wrong = 0;
    for (auto& w : gWorkers) {
        latency.Merge(w->latency);
        frames += w->frames;
        lost += w->lost;
        lostWindow += w->lostWindow;
        seqErrors += w->seqErrors;
        malformed += w->malformed;
        wrong += w->wrongChannel;
    }
    std::vector<double> join, start, joinKey, probeJoin, probeStart2, probeKey;
    int stalled = 0;
    const double windowS = static_cast<double>(run.w1 - run.w0) / 1e9;
    for (auto& c : gConns) {
        if (c->probe) {
            if (c->tFirst >= 0) {
                probeJoin.push_back(static_cast<double>(c->tFirst - c->tConnect) / 1e6);
                probeStart2.push_back(static_cast<double>(c->tFirst - c->tStart) / 1e6);
            }
            if (c->tFirstKey >= 0) {
                probeKey.push_back(static_cast<double>(c->tFirstKey - c->tConnect) / 1e6);
            }
            continue;
        }
        if (c->tFirst >= 0) {
            join.push_back(static_cast<double>(c->tFirst - c->tConnect) / 1e6);
            start.push_back(static_cast<double>(c->tFirst - c->tStart) / 1e6);
        }
        if (c->tFirstKey >= 0)
            joinKey.push_back(static_cast<double>(c->tFirstKey - c->tConnect) / 1e6);
        if (static_cast<double>(c->windowFrames) < 0.9 * windowS * gOpt.fps) ++stalled;
    }
    // Threads the server started in the window, per second: none in a steady
    // state, where no viewer joins or leaves.
    std::string starts = "-";
    if (run.t0.threadStarts >= 0 && run.t1.threadStarts >= 0 && windowS > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f",
                      static_cast<double>(run.t1.threadStarts - run.t0.threadStarts) / windowS);
        starts = text;
    }
    const double gb = static_cast<double>(run.b1 - run.b0) / 1e9;
    const double cpu = static_cast<double>(run.t1.cpuUs - run.t0.cpuUs) / 1e6;
    std::printf(
        "result label=%s proto=%s n=%d joined=%d failed=%d stalled=%d ramp_s=%.1f window_s=%.2f "
        "gb=%.4f gbps=%.4f server_cpu_s=%.3f cpu_s_per_gb=%.4f frames=%llu lost=%llu "
        "lost_window=%llu seq_errors=%llu malformed=%llu wrong_channel=%llu "
        "lat_p50_ms=%.2f lat_p99_ms=%.2f lat_max_ms=%.2f join_p50_ms=%.1f join_p95_ms=%.1f "
        "start_p50_ms=%.1f start_p95_ms=%.1f joinkey_p50_ms=%.1f joinkey_p95_ms=%.1f "
        "probes_joined=%zu probes_failed=%d probe_join_p50_ms=%.1f probe_join_p95_ms=%.1f "
        "probe_start_p50_ms=%.1f probe_start_p95_ms=%.1f probe_key_p50_ms=%.1f "
        "probe_key_p95_ms=%.1f "
        "rss_idle_kb=%lld rss_kb=%lld rss_per_viewer_kb=%.1f threads_idle=%d threads=%d "
        "threads_after=%d fds_idle=%d fds=%d fds_after=%d thread_starts_per_s=%s\n",
        gOpt.label.c_str(), gOpt.proto.c_str(), gOpt.connections, run.joinedAtStart, run.failed, stalled,
        run.rampSeconds, windowS, gb, gb / windowS, cpu, gb > 0 ? cpu / gb : 0.0,
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(lostWindow), static_cast<unsigned long long>(seqErrors),
        static_cast<unsigned long long>(malformed), static_cast<unsigned long long>(wrong),
        latency.QuantileMs(0.5), latency.QuantileMs(0.99), static_cast<double>(latency.maxNs) / 1e6,
        Percentile(join, 0.5), Percentile(join, 0.95), Percentile(start, 0.5),
        Percentile(start, 0.95), Percentile(joinKey, 0.5), Percentile(joinKey, 0.95),
        probeJoin.size(), run.probesFailed, Percentile(probeJoin, 0.5), Percentile(probeJoin, 0.95),
        Percentile(probeStart2, 0.5), Percentile(probeStart2, 0.95), Percentile(probeKey, 0.5),
        Percentile(probeKey, 0.95), static_cast<long long>(run.idle.rssKb),
        static_cast<long long>(run.t1.rssKb),
        static_cast<double>(run.t1.rssKb - run.idle.rssKb) / gOpt.connections, run.idle.threads,
        run.t1.threads, run.after.threads, run.idle.fds, run.t1.fds, run.after.fds,
        starts.c_str());
    if (!gOpt.latencyOut.empty()) {
        if (FILE* f = std::fopen(gOpt.latencyOut.c_str(), "w")) {
            std::fprintf(f, "# percentile latency_ms (%s, %llu frames)\n", gOpt.label.c_str(),
                         static_cast<unsigned long long>(latency.total));
            for (int i = 0; i <= 1000; ++i) {
                const double q = i / 1000.0;
                std::fprintf(f, "%.3f %.3f\n", q * 100, latency.QuantileMs(q));
            }
            std::fprintf(f, "99.990 %.3f\n100.000 %.3f\n", latency.QuantileMs(0.9999),
                         static_cast<double>(latency.maxNs) / 1e6);
            std::fclose(f);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv, &gOpt)) {
        std::fprintf(stderr,
                     "usage: fanout_load [--proto phone|rtsp] [--port P] [--control P]\n"
                     "  [--connections N] [--channels N] [--fps N] [--ramp-us US] [--warmup S]\n"
                     "  [--seconds S] [--settle S] [--threads T] [--limit S]\n"
                     "  [--latency-out FILE] [--label TEXT] [--quit-server 0|1]\n"
                     "  [--probes K] [--probe-port P] [--probe-gap-ms MS] [--rss-every S]\n");
        return 2;
    }
    // Set before anything else is done, so the time spent on the control connection counts against
    // the limit too.
    const int64_t deadline = fanout::NowNs() + gOpt.limit * 1000000000LL;
    if (!OpenControl()) {
        std::fprintf(stderr, "no server control on port %u\n", gOpt.control);
        return 2;
    }
    RunFigures run;
    // The baseline for memory, threads and descriptors, so it has to be read before the first
    // viewer connects.
    ServerFigures(&run.idle);
    StartWorkers();
    Ramp(deadline, &run);
    Measure(&run);
    Probe();
    Stop(&run);
    Report(run);
    // Failed or stalled viewers do not change the exit code; they show only in the result line. 2
    // is kept for bad options and a missing control connection.
    return 0;
}
