// The fan-out benchmark's server side, in one of two modes:
//
//   library  a host: loads the library through its exports, pushes the
//            channels' frames with MobilePutSubFrame; phones join through
//            the library's listener (--join listener, paced one per cycle)
//            or through an accept loop of this program that hands every
//            connection to StartSession, the session start the listener
//            uses (--join direct).
//   floor    the same frames and the same sends without the library: one
//            thread per phone, blocking sockets with the session's options
//            and buffer sizes, the same packets cut by the library's own
//            packet code, one send call per frame, a 20 ms poll while no
//            frame is due.
//   sender   the floor of a few senders: the same opening on a thread of
//            its own, which then hands the socket, made non-blocking, to
//            its channel's one sender thread; a stored frame wakes that
//            thread, which packs it once and sends the same bytes to every
//            viewer (epoll, resuming a short send when the socket drains).
//
// Both stamp the monotonic time into every frame just before handing it on,
// answer figures on --control PORT and end on "quit" or after --limit s.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/client_locality.h"
#include "buffering/frame_intake.h"
#include "buffering/frame_ring.h"
#include "fanout_common.h"
#include "mobilestream.h"
#include "opening/phone_protocol.h"
#include "opening/session_thread.h"
#include "phone/frame_packer.h"
#include "platform/test_seams.h"
#include "wire/byte_order.h"

namespace {

struct Options {
    std::string mode = "library";
    std::string join = "direct";
    uint16_t port = 18800;
    uint16_t control = 18900;
    int channels = 16;
    int fps = 25;
    uint32_t size = 20480;
    std::string frames;
    std::string dir = ".";
    int limit = 600;
};

std::vector<fanout::Frame> gFrames;
std::atomic<bool> gQuit{false};
std::atomic<uint64_t> gRefused{0};
std::atomic<uint64_t> gKeyRequests{0};

// ---- Library mode -----------------------------------------------------------

int32_t MOBILE_CALL OnMakeIFrame(int32_t, int32_t) {
    gKeyRequests.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t MOBILE_CALL OnSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}

void WriteHostConfig(const Options& o) {
    mkdir("SysConfig", 0755);
    mkdir("User", 0755);
    if (FILE* f = std::fopen("SysConfig/SysSet.ext", "w")) {
        std::fprintf(f,
                     "[Transfers Options]\nMobileStreamPort=%u\n[Http Options]\nWebSitePort=80\n",
                     o.port);
        std::fclose(f);
    }
}

// Accepts with the library's own socket calls and starts each session as
// the listener does, classed by the library's own locality test.
void DirectJoins(uint16_t port) {
    const platform::Socket s = platform::SocketOpenStream();
    if (s == platform::kInvalidSocket || !platform::SocketSetReuseAddress(s) ||
        !platform::SocketBind(s, 0, port) || !platform::SocketListen(s, 1024)) {
        std::fprintf(stderr, "direct joins: cannot listen on %u\n", port);
        std::exit(2);
    }
    std::thread([s] {
        while (!gQuit.load()) {
            uint32_t peer = 0;
            const platform::Socket c = platform::SocketAccept(s, &peer);
            if (c == platform::kInvalidSocket) continue;
            const SessionStart start{IsLocalClient(peer) ? -2 : -1, c};
            if (!StartSession(start)) platform::SocketClose(c);
        }
    }).detach();
}

// ---- Floor mode -------------------------------------------------------------

struct FloorChannel {
    std::mutex lock;
    std::unique_ptr<FrameSlot[]> slots{new FrameSlot[kRingSlots]};
    uint32_t writeIndex = 0;
    uint32_t held = 0;
    uint32_t sequence = 0;  // of the newest frame
};

std::unique_ptr<FloorChannel[]> gFloor;
int32_t gChannels = 0;

void FloorPut(int channel, const uint8_t* data, uint32_t length, uint32_t type) {
    FloorChannel& ch = gFloor[channel];
    std::lock_guard<std::mutex> guard(ch.lock);
    FrameSlot& slot = ch.slots[ch.writeIndex];
    slot.sequence = ++ch.sequence;
    slot.type = type;
    slot.length = kFrameHeaderSize + length;
    PutU32(slot.payload, kHeaderSequenceOffset, slot.sequence);
    PutU32(slot.payload, kHeaderStreamRateOffset, 10);
    PutU32(slot.payload, kHeaderTypeCodeOffset, HeaderTypeCode(static_cast<int32_t>(type)));
    std::memcpy(slot.payload + kFrameHeaderSize, data, length);
    ch.writeIndex = (ch.writeIndex + 1) % kRingSlots;
    if (ch.held < kRingSlots - 1) ++ch.held;
}

// The frame with sequence wanted, or in search mode the first key frame
// from wanted on (from the oldest held when wanted is 0); packets cut into
// wire. Returns the bytes to send, 0 when no such frame is held yet.
uint32_t FloorTake(FloorChannel& ch, uint32_t* wanted, bool* search, bool compact, uint8_t* wire) {
    std::lock_guard<std::mutex> guard(ch.lock);
    if (ch.held == 0) return 0;
    const uint32_t oldest = ch.sequence - ch.held + 1;
    if (!*search && *wanted < oldest) *search = true;  // fell behind
    uint32_t seq = std::max(*wanted, oldest);
    if (seq > ch.sequence) return 0;
    for (;; ++seq) {
        if (seq > ch.sequence) {
            *wanted = seq;
            return 0;
        }
        const FrameSlot& slot =
            ch.slots[(ch.writeIndex + kRingSlots - 1 - (ch.sequence - seq)) % kRingSlots];
        if (*search && slot.type != MOBILE_FRAME_KEY) continue;
        PacketCutter cutter;
        StartCut(&cutter, PacketFrameOf(slot), compact);
        uint32_t total = 0, chunk = 0;
        for (;;) {
            const uint32_t n =
                NextPacket(&cutter, *reinterpret_cast<MessageBuffer*>(wire + total), &chunk);
            if (n == 0) break;
            total += n;
        }
        *search = false;
        *wanted = seq + 1;
        return total;
    }
}

// The session's socket options, then the OpenRequest, OpenReply and
// StartRequest on the blocking socket; false when the phone got it wrong.
bool FloorOpen(int fd, OpenFields* open) {
    const linger lg{1, 1};
    const timeval tv{5, 0};
    const int buf = 32768;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    MessageBuffer msg{};
    *open = OpenFields{};
    bool ok = recv(fd, msg, sizeof msg, 0) >= static_cast<ssize_t>(kOpeningMinSize) &&
              RequestCode(msg) == kOpenCode;
    if (ok) {
        ParseOpenRequest(msg, open);
        ok = open->channel >= 0 && open->channel < gChannels;
    }
    if (ok) {
        const uint32_t n = BuildOpenReply(msg, open->channel, 352, 288);
        ok = send(fd, msg, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    if (ok) {
        pollfd p{fd, POLLIN, 0};
        std::memset(msg, 0, sizeof msg);
        ok = poll(&p, 1, 800) == 1 &&
             recv(fd, msg, sizeof msg, 0) >= static_cast<ssize_t>(kOpeningMinSize) &&
             RequestCode(msg) == kStartCode;
    }
    return ok;
}

void FloorViewer(int fd) {
    OpenFields open{};
    if (FloorOpen(fd, &open)) {
        FloorChannel& ch = gFloor[open.channel];
        const bool compact = IsCompact(open.options.clientVersion);
        // Room for the largest frame's packets and one message behind them.
        constexpr size_t kWireRoom = (kMaxFramePackets + 1) * kFullPacketSize;
        std::unique_ptr<uint8_t, decltype(&std::free)> room(
            static_cast<uint8_t*>(std::aligned_alloc(64, (kWireRoom + 63) / 64 * 64)), &std::free);
        uint8_t* const wire = room.get();
        uint32_t wanted = 0;
        bool search = true;
        while (!gQuit.load(std::memory_order_relaxed)) {
            const uint32_t n = FloorTake(ch, &wanted, &search, compact, wire);
            if (n > 0) {
                if (send(fd, wire, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                CommandBuffer command;
                if (recv(fd, command, sizeof command, 0) <= 0) break;
            }
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void FloorJoins(uint16_t port) {
    const int s = fanout::ListenLoopback(port, 1024);
    if (s < 0) {
        std::fprintf(stderr, "floor: cannot listen on %u\n", port);
        std::exit(2);
    }
    std::thread([s] {
        while (!gQuit.load()) {
            const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(FloorViewer, c).detach();
        }
    }).detach();
}

// ---- Sender mode --------------------------------------------------------------
// The ring and its copy are the floor's (FloorPut); each channel has one
// sender thread, woken through an eventfd by a stored frame or a viewer
// handed over. The sender packs each new frame once, every packet at full
// size: a compact phone gets the same bytes short of the last packet's
// padding, which is where its frame ends.

struct PackedImage {
    uint32_t sequence = 0;
    uint32_t type = 0;
    uint32_t fullLength = 0;
    uint32_t compactLength = 0;
    uint8_t* bytes = nullptr;  // kPackedFrameSize, 64-byte aligned
};

struct SenderViewer {
    int fd = -1;
    bool compact = false;
    bool search = true;  // looking for a key frame
    bool blocked = false;  // the socket is full; EPOLLOUT resumes it
    bool dead = false;
    uint32_t wanted = 0;  // the next frame's sequence
    const uint8_t* data = nullptr;  // the frame being sent, null between frames
    uint32_t length = 0;
    uint32_t sent = 0;
    int64_t blockedSince = 0;
    // The rest of a frame whose image was packed over while it was sent.
    std::unique_ptr<uint8_t, decltype(&std::free)> own{nullptr, &std::free};
};

struct SenderChannel {
    int event = -1;
    std::atomic<int> viewers{0};
    std::mutex joinLock;
    std::vector<SenderViewer*> joining;  // under joinLock
};

std::unique_ptr<SenderChannel[]> gSenders;

// Packed frames a viewer may still start: as many as the ring holds.
struct SenderState {
    PackedImage images[kRingSlots];
    uint32_t newest = 0;  // sequence of the newest packed frame
    uint32_t held = 0;
    std::vector<SenderViewer*> viewers;
};

void Wake(int event) {
    const uint64_t one = 1;
    if (write(event, &one, sizeof one) < 0) {
        // A full counter already wakes the sender.
    }
}

bool NextFrame(const SenderState& st, SenderViewer* v) {
    if (st.held == 0) return false;
    const uint32_t oldest = st.newest - st.held + 1;
    if (!v->search && v->wanted < oldest) v->search = true;  // fell behind
    for (uint32_t seq = std::max(v->wanted, oldest); seq <= st.newest; ++seq) {
        const PackedImage& im = st.images[seq % kRingSlots];
        if (v->search && im.type != MOBILE_FRAME_KEY) continue;
        v->search = false;
        v->wanted = seq + 1;
        v->data = im.bytes;
        v->length = v->compact ? im.compactLength : im.fullLength;
        v->sent = 0;
        return true;
    }
    if (v->search) v->wanted = st.newest + 1;
    return false;
}

// Sends until the viewer is caught up or its socket is full.
void Pump(const SenderState& st, SenderViewer* v) {
    while (!v->dead && !v->blocked) {
        if (v->data == nullptr && !NextFrame(st, v)) return;
        const ssize_t r =
            send(v->fd, v->data + v->sent, v->length - v->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            v->blockedSince = 0;
            v->sent += static_cast<uint32_t>(r);
            if (v->sent == v->length) v->data = nullptr;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            v->blocked = true;
            if (v->blockedSince == 0) v->blockedSince = fanout::NowNs();
        } else if (!(r < 0 && errno == EINTR)) {
            v->dead = true;
        }
    }
}

// Packs the frames stored since the last look, each once.
void PackNew(FloorChannel& ring, SenderState& st) {
    std::lock_guard<std::mutex> guard(ring.lock);
    if (ring.sequence == st.newest) return;
    const uint32_t first = std::max(st.newest + 1, ring.sequence - ring.held + 1);
    for (uint32_t seq = first; seq <= ring.sequence; ++seq) {
        PackedImage& im = st.images[seq % kRingSlots];
        // A viewer still sending the frame this image held keeps the rest.
        for (SenderViewer* v : st.viewers) {
            if (v->data == nullptr || v->data < im.bytes || v->data >= im.bytes + kPackedFrameSize)
                continue;
            if (!v->own) {
                v->own.reset(static_cast<uint8_t*>(std::aligned_alloc(64, kPackedFrameSize)));
            }
            const uint32_t rest = v->length - v->sent;
            std::memcpy(v->own.get(), v->data + v->sent, rest);
            v->data = v->own.get();
            v->length = rest;
            v->sent = 0;
        }
        const FrameSlot& slot =
            ring.slots[(ring.writeIndex + kRingSlots - 1 - (ring.sequence - seq)) % kRingSlots];
        im.sequence = seq;
        im.type = slot.type;
        im.fullLength = PackFrame(PacketFrameOf(slot), false, *reinterpret_cast<PackedFrame*>(im.bytes));
        const uint32_t chunks = slot.length - (PacketCountFor(slot.length) - 1) * kPacketChunkMax;
        im.compactLength = im.fullLength - (kPacketChunkMax - chunks);
    }
    st.newest = ring.sequence;
    st.held = std::min<uint32_t>(ring.held, kRingSlots - 1);
}

void SenderThread(int channel) {
    FloorChannel& ring = gFloor[channel];
    SenderChannel& ch = gSenders[channel];
    SenderState st;
    for (PackedImage& im : st.images) {
        im.bytes = static_cast<uint8_t*>(std::aligned_alloc(64, kPackedFrameSize));
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, ch.event, &ev);
    epoll_event events[256];
    int64_t lastStallCheck = 0;
    while (!gQuit.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events, 256, 200);
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            SenderViewer* v = static_cast<SenderViewer*>(events[i].data.ptr);
            if (v == nullptr) {
                uint64_t count;
                if (read(ch.event, &count, sizeof count) < 0) {
                    // Spurious: the next wake reads it.
                }
                woken = true;
                continue;
            }
            if (v->dead) continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) v->dead = true;
            if (events[i].events & EPOLLIN) {
                // Commands are read and dropped, as the floor's are.
                CommandBuffer command;
                for (;;) {
                    const ssize_t r = recv(v->fd, command, sizeof command, MSG_DONTWAIT);
                    if (r > 0) continue;
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        v->dead = true;
                    break;
                }
            }
            if (events[i].events & EPOLLOUT) {
                v->blocked = false;
                Pump(st, v);
            }
        }
        if (woken) {
            std::vector<SenderViewer*> joined;
            {
                std::lock_guard<std::mutex> guard(ch.joinLock);
                joined.swap(ch.joining);
            }
            for (SenderViewer* v : joined) {
                epoll_event add{};
                add.events = EPOLLIN | EPOLLOUT | EPOLLET;
                add.data.ptr = v;
                if (epoll_ctl(ep, EPOLL_CTL_ADD, v->fd, &add) != 0) v->dead = true;
                st.viewers.push_back(v);
            }
            PackNew(ring, st);
            for (SenderViewer* v : st.viewers) Pump(st, v);
        }
        // A viewer without progress for 5 s is dropped, as a send time-out would.
        const int64_t now = fanout::NowNs();
        if (now - lastStallCheck > 1000000000LL) {
            lastStallCheck = now;
            for (SenderViewer* v : st.viewers) {
                if (v->blocked && v->blockedSince != 0 && now - v->blockedSince > 5000000000LL)
                    v->dead = true;
            }
        }
        for (size_t i = 0; i < st.viewers.size();) {
            SenderViewer* v = st.viewers[i];
            if (!v->dead) {
                ++i;
                continue;
            }
            shutdown(v->fd, SHUT_RDWR);
            close(v->fd);
            delete v;
            st.viewers[i] = st.viewers.back();
            st.viewers.pop_back();
            ch.viewers.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

// The opening's thread: it ends once the viewer is handed over.
void SenderOpening(int fd) {
    OpenFields open{};
    if (!FloorOpen(fd, &open)) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto* v = new SenderViewer;
    v->fd = fd;
    v->compact = IsCompact(open.options.clientVersion);
    SenderChannel& ch = gSenders[open.channel];
    ch.viewers.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(ch.joinLock);
        ch.joining.push_back(v);
    }
    Wake(ch.event);
}

void SenderJoins(uint16_t port) {
    const int s = fanout::ListenLoopback(port, 1024);
    if (s < 0) {
        std::fprintf(stderr, "sender: cannot listen on %u\n", port);
        std::exit(2);
    }
    for (int c = 0; c < gChannels; ++c) {
        gSenders[c].event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread(SenderThread, c).detach();
    }
    std::thread([s] {
        while (!gQuit.load()) {
            const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(SenderOpening, c).detach();
        }
    }).detach();
}

void SenderPut(int channel, const uint8_t* data, uint32_t length, uint32_t type) {
    FloorPut(channel, data, length, type);
    if (gSenders[channel].viewers.load(std::memory_order_relaxed) > 0) Wake(gSenders[channel].event);
}

// ---- The host's encoder threads, as one paced thread -------------------------

void PushFrames(const Options& o) {
    const bool library = o.mode == "library";
    const size_t room = (fanout::LargestFrame(gFrames) + 63) / 64 * 64;
    std::vector<uint8_t*> buffers(o.channels);
    for (auto& b : buffers) b = static_cast<uint8_t*>(std::aligned_alloc(64, room));
    const int64_t period = 1000000000LL / o.fps;
    const int64_t stagger = period / o.channels;
    const int64_t start = fanout::NowNs() + period;
    const int64_t end = start + static_cast<int64_t>(o.limit) * 1000000000LL;
    for (uint32_t index = 0; !gQuit.load(); ++index) {
        for (int c = 0; c < o.channels && !gQuit.load(); ++c) {
            const int64_t due = start + index * period + c * stagger;
            if (due > end) {
                gQuit.store(true);
                break;
            }
            fanout::SleepUntilNs(due);
            const fanout::Frame& frame = gFrames[index % gFrames.size()];
            const uint32_t length = static_cast<uint32_t>(frame.data.size());
            std::memcpy(buffers[c], frame.data.data(), length);
            const int32_t type = frame.key ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            fanout::Stamp(buffers[c], index, static_cast<uint32_t>(c), fanout::NowNs());
            if (library) {
                if (MobilePutSubFrame(c, buffers[c], length, type) < 0) {
                    gRefused.fetch_add(1, std::memory_order_relaxed);
                }
            } else if (o.mode == "sender") {
                SenderPut(c, buffers[c], length, static_cast<uint32_t>(type));
            } else {
                FloorPut(c, buffers[c], length, static_cast<uint32_t>(type));
            }
        }
    }
    for (auto& b : buffers) std::free(b);
}

// CPU seconds per GB of an aligned memcpy of one frame into a cold-ish
// buffer: the scale against which the per-GB figures read.
double MemcpyCostPerGb(size_t length) {
    const size_t room = (length + 63) / 64 * 64;
    constexpr int kBuffers = 64;
    uint8_t* src = static_cast<uint8_t*>(std::aligned_alloc(64, room));
    uint8_t* dst = static_cast<uint8_t*>(std::aligned_alloc(64, room * kBuffers));
    std::memset(src, 1, room);
    std::memset(dst, 0, room * kBuffers);
    const size_t copies = static_cast<size_t>(1e9) / length;
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (size_t i = 0; i < copies; ++i) {
        std::memcpy(dst + (i % kBuffers) * room, src, length);
        asm volatile("" : : "r"(dst) : "memory");
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    std::free(src);
    std::free(dst);
    const double seconds = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    return seconds / (static_cast<double>(copies * length) / 1e9);
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--mode")
            o->mode = v;
        else if (k == "--join")
            o->join = v;
        else if (k == "--port")
            o->port = static_cast<uint16_t>(std::stoi(v));
        else if (k == "--control")
            o->control = static_cast<uint16_t>(std::stoi(v));
        else if (k == "--channels")
            o->channels = std::stoi(v);
        else if (k == "--fps")
            o->fps = std::stoi(v);
        else if (k == "--size")
            o->size = static_cast<uint32_t>(std::stoi(v));
        else if (k == "--frames")
            o->frames = v;
        else if (k == "--dir")
            o->dir = v;
        else if (k == "--limit")
            o->limit = std::stoi(v);
        else
            return false;
    }
    return (argc % 2) == 1 && (o->mode == "library" || o->mode == "floor" || o->mode == "sender") &&
           (o->join == "direct" || o->join == "listener") && o->channels >= 1 &&
           o->channels <= 36 && o->fps >= 1 && o->fps <= 100 && o->limit >= 1 && o->limit <= 3600;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: fanout_host [--mode library|floor|sender] [--join direct|listener]\n"
                     "  [--port P] [--control P] [--channels N] [--fps N] [--size BYTES]\n"
                     "  [--frames FILE] [--dir DIR] [--limit SECONDS]\n");
        return 2;
    }
    if (!o.frames.empty() ? !fanout::LoadFrames(o.frames.c_str(), &gFrames)
                          : (fanout::SyntheticFrames(o.size, &gFrames), false)) {
        std::fprintf(stderr, "cannot read frames from %s\n", o.frames.c_str());
        return 2;
    }
    if (chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot enter %s\n", o.dir.c_str());
        return 2;
    }
    const bool library = o.mode == "library";
    if (library) {
        WriteHostConfig(o);
        Mobile_SetMakeIFrameEx(OnMakeIFrame);
        Mobile_SetIBPSubStreamEx(OnSubStream);
        SetChannelCount(o.channels);
        if (InitMobileDll() != 0) {
            std::fprintf(stderr, "InitMobileDll failed\n");
            return 1;
        }
        for (int i = 0; i < 300 && GetServerState() != 1; ++i) usleep(10000);
        if (GetServerState() != 1) {
            std::fprintf(stderr, "the library does not serve on port %u\n", o.port);
            return 1;
        }
        if (o.join == "direct") DirectJoins(o.port + 1);
    } else {
        gFloor.reset(new FloorChannel[o.channels]);
        gChannels = o.channels;
        if (o.mode == "sender") {
            gSenders.reset(new SenderChannel[o.channels]);
            SenderJoins(o.port);
        } else {
            FloorJoins(o.port);
        }
    }
    // The library's own thread starts: its lanes' and openings', per second
    // of the window.
    fanout::ServeControl(o.control, &gQuit,
                         library ? +[] { return static_cast<int64_t>(platform::ThreadsStarted()); }
                                 : nullptr);
    const double memcpyCost = MemcpyCostPerGb(gFrames[0].data.size());
    std::printf("ready mode=%s join=%s port=%u frame_bytes=%zu memcpy_s_per_gb=%.4f\n",
                o.mode.c_str(), o.join.c_str(), library && o.join == "direct" ? o.port + 1 : o.port,
                gFrames[0].data.size(), memcpyCost);
    std::fflush(stdout);
    PushFrames(o);
    if (library) DestroyMobileDll();
    std::fprintf(stderr, "host: refused=%llu key_requests=%llu\n",
                 static_cast<unsigned long long>(gRefused.load()),
                 static_cast<unsigned long long>(gKeyRequests.load()));
    // Floor threads are detached and may still be in a send.
    std::fflush(stderr);
    _exit(0);
}
