// The link model driven the way the sender drives it, over a simulated
// socket and phone, millisecond by millisecond: a socket that holds so many
// bytes, a phone that acknowledges them at a rate that changes with time, a
// host that stores frames at a pace (or pauses), and a viewer that reads,
// sends and takes its passes through the same calls as the engine's. A row
// per kind of link, with the system's count and with the library's own
// estimate where the system does not tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/link_watch.h"

namespace {

constexpr uint64_t kPassMs = 20;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kRing = 36;

// A phase of the phone's link: from atMs on, it acknowledges bytesPerSecond.
struct Phase {
    uint64_t atMs;
    uint32_t bytesPerSecond;
};

struct Case {
    const char* name{""};
    bool told{false};      // the system counts acknowledgements
    uint32_t capacity{0};  // what the socket holds
    std::vector<Phase> link{};
    uint32_t frameBytes{0};  // each frame's size, plus up to frameSpread more
    uint32_t frameSpread{0};
    uint32_t framePeriodMs{0};
    uint32_t burstFrames{0};  // stored at once at the start
    uint64_t pauseFromMs{0};  // the host stores no frame from here ...
    uint64_t pauseToMs{0};    // ... to here
    uint64_t runMs{0};
    // What must happen.
    bool stalls{false};         // cut off for no progress, kStalledSendMs after its link stopped
    uint64_t linkStopsAtMs{0};  // when it did (for stalls)
    bool losesFrames{false};
    bool holdsBack{false};
    uint32_t mostWaitingAfterMs{0};  // from then on ...
    uint32_t mostWaiting{0};         // ... at most this many frames wait behind the link
    uint32_t leastWaitingSeen{0};    // at some pass at least this many wait
};

// The simulated socket and phone, and the system's count.
struct Socket {
    uint32_t capacity;
    uint64_t queued = 0;    // handed and not acknowledged
    uint64_t acked = 256;   // the opening's bytes came first
    uint64_t fraction = 0;  // of a byte per millisecond, in thousandths
    bool told = false;

    void Tick(uint32_t bytesPerSecond) {
        fraction += bytesPerSecond;
        const uint64_t bytes = std::min<uint64_t>(queued, fraction / 1000);
        fraction %= 1000;
        queued -= bytes;
        acked += bytes;
    }
    uint32_t Room() const {
        return queued >= capacity ? 0 : static_cast<uint32_t>(capacity - queued);
    }
};

int64_t Count(void* raw) {
    const Socket* s = static_cast<const Socket*>(raw);
    return s->told ? static_cast<int64_t>(s->acked) : -1;
}

struct Outcome {
    uint64_t stalledAtMs = kNever;
    uint64_t movedAtMs = 0;  // when its link last moved, at the cut
    uint32_t stored = 0;
    uint32_t taken = 0;
    bool heldBack = false;
    uint32_t mostWaitingLate = 0;
    uint32_t mostWaiting = 0;
    uint32_t idlePassesInPause = 0;
};

uint32_t RateAt(const Case& c, uint64_t now) {
    uint32_t rate = 0;
    for (const Phase& p : c.link) {
        if (now >= p.atMs) rate = p.bytesPerSecond;
    }
    return rate;
}

// The viewer as the sender runs it: it reads a frame when one is stored or
// its last one went out whole, sends while the socket has room (after a
// short send, once a third of it is free again, as writability comes), and
// takes a pass every kPassMs.
Outcome Drive(const Case& c) {
    Socket socket{c.capacity, 0, 256, 0, c.told};
    AckSource source{Count, &socket};
    LinkWatch w;
    Outcome out;
    const uint64_t start = 1000;
    // Where the system does not count, sends are cut to a third of what
    // the socket holds, as the sender cuts them to its buffer.
    LinkBegin(&w, start, c.told ? static_cast<int64_t>(socket.acked) : -1, c.told ? 0 : c.capacity,
              c.told ? 0 : c.capacity / 3);
    uint32_t lastTaken = 0;  // sequence of the frame the viewer read last
    uint32_t pending = 0;    // its bytes not yet with the socket
    bool waitRoom = false;
    auto frameSize = [&](uint32_t sequence) {
        return c.frameBytes + (c.frameSpread == 0 ? 0 : (sequence * 7919) % c.frameSpread);
    };
    auto read = [&](uint64_t now) {
        if (pending > 0 || lastTaken == out.stored) return;
        const LinkGate gate = LinkBeforeFrame(&w, source, now);
        if (gate == LinkGate::kHold) {
            out.heldBack = true;
            return;
        }
        uint32_t next = lastTaken + 1;
        // Past the ring, or after a hold: the newest frame.
        if (gate == LinkGate::kFromNewest || out.stored - next >= kRing) next = out.stored;
        lastTaken = next;
        ++out.taken;
        pending = frameSize(next);
        LinkBytesDue(&w, now);
    };
    auto send = [&](uint64_t now) {
        if (pending == 0 || (waitRoom && socket.Room() < c.capacity / 3)) return;
        const uint32_t limit = LinkSendLimit(&w);
        const uint32_t offered = limit != 0 ? std::min(pending, limit) : pending;
        const uint32_t taken = std::min(offered, socket.Room());
        LinkTook(&w, taken, offered, now);
        socket.queued += taken;
        pending -= taken;
        waitRoom = taken < offered;
        if (pending == 0) {
            LinkFrameOut(&w, w.bytesOut, now);
            read(now);
        }
    };
    for (uint64_t t = 0; t < c.runMs; ++t) {
        const uint64_t now = start + t;
        socket.Tick(RateAt(c, t));
        const bool paused = t >= c.pauseFromMs && t < c.pauseToMs;
        const bool stores = t == 0 ? c.burstFrames > 0 : (!paused && t % c.framePeriodMs == 0);
        if (stores) {
            out.stored += t == 0 ? std::max<uint32_t>(c.burstFrames, 1) : 1;
            read(now);
        }
        send(now);
        if (t % kPassMs != 0) continue;
        const LinkPass pass = LinkOnPass(&w, source, now, pending > 0);
        if (pass == LinkPass::kStalled) {
            out.stalledAtMs = t;
            out.movedAtMs = w.movedAtMs - start;
            break;
        }
        if (pass == LinkPass::kFree) read(now);
        if (pass == LinkPass::kTrySend) {
            waitRoom = false;
            send(now);
            if (pending > 0 && LinkStalled(&w, now)) {
                out.stalledAtMs = t;
                out.movedAtMs = w.movedAtMs - start;
                break;
            }
        }
        if (pass == LinkPass::kWaitsForFrame && paused) ++out.idlePassesInPause;
        const uint32_t waiting = LinkWaitingFrames(&w, source, now, pending > 0);
        out.mostWaiting = std::max(out.mostWaiting, waiting);
        if (t >= c.mostWaitingAfterMs) out.mostWaitingLate = std::max(out.mostWaitingLate, waiting);
    }
    return out;
}

// clang-format off
const Case kCases[] = {
    // 2 KB a second, frames of 15 to 20 KB at 10 a second: whole frames take
    // the phone 8 to 10 s each, bytes move all the time.
    {.name = "slow reads, large frames", .told = true, .capacity = 65536,
     .link = {{0, 2000}}, .frameBytes = 15000, .frameSpread = 5000, .framePeriodMs = 100,
     .runMs = 60000, .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    {.name = "slow reads, large frames, estimated", .told = false, .capacity = 16384,
     .link = {{0, 2000}}, .frameBytes = 15000, .frameSpread = 5000, .framePeriodMs = 100,
     .runMs = 60000, .losesFrames = true, .holdsBack = false,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    // 8 KB a second, 2 KB frames at 25 a second, then 8 s with no frame:
    // once its socket is empty it waits for a frame.
    {.name = "host pause", .told = true, .capacity = 65536,
     .link = {{0, 8000}}, .frameBytes = 2000, .framePeriodMs = 40,
     .pauseFromMs = 10000, .pauseToMs = 18000, .runMs = 25000,
     .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    {.name = "host pause, estimated", .told = false, .capacity = 16384,
     .link = {{0, 8000}}, .frameBytes = 2000, .framePeriodMs = 40,
     .pauseFromMs = 10000, .pauseToMs = 18000, .runMs = 25000,
     .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    // It reads for 6 s, then acknowledges nothing more.
    {.name = "stops acknowledging", .told = true, .capacity = 65536,
     .link = {{0, 8000}, {6000, 0}}, .frameBytes = 2000, .framePeriodMs = 40, .runMs = 20000,
     .stalls = true, .linkStopsAtMs = 6000, .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    {.name = "stops acknowledging, estimated", .told = false, .capacity = 16384,
     .link = {{0, 8000}, {6000, 0}}, .frameBytes = 2000, .framePeriodMs = 40, .runMs = 20000,
     .stalls = true, .linkStopsAtMs = 6000, .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 1},
    // A good link, then a reset: the count stays where it was for good.
    {.name = "reset", .told = true, .capacity = 65536,
     .link = {{0, 1000000}, {5000, 0}}, .frameBytes = 5000, .framePeriodMs = 40, .runMs = 20000,
     .stalls = true, .linkStopsAtMs = 5000, .losesFrames = true, .holdsBack = false,
     .mostWaitingAfterMs = 0, .mostWaiting = kTrackedFrames, .leastWaitingSeen = 0},
    // 8 KB a second for 10 s, then 1 MB a second: once the link widens,
    // nothing waits behind it.
    {.name = "widening", .told = true, .capacity = 65536,
     .link = {{0, 8000}, {10000, 1000000}}, .frameBytes = 2000, .framePeriodMs = 40,
     .runMs = 20000, .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 12000, .mostWaiting = 0, .leastWaitingSeen = 1},
    {.name = "widening, estimated", .told = false, .capacity = 16384,
     .link = {{0, 8000}, {10000, 1000000}}, .frameBytes = 2000, .framePeriodMs = 40,
     .runMs = 20000, .losesFrames = true, .holdsBack = true,
     .mostWaitingAfterMs = 13000, .mostWaiting = 0, .leastWaitingSeen = 1},
    // 36 frames of 10 KB at once, then 2 KB at 25 a second, over 1 MB a
    // second: never held back, and nothing waits behind the link once the
    // burst is through.
    {.name = "burst on a good link", .told = true, .capacity = 65536,
     .link = {{0, 1000000}}, .frameBytes = 10000, .framePeriodMs = 40, .burstFrames = 36,
     .runMs = 10000, .losesFrames = false, .holdsBack = false,
     .mostWaitingAfterMs = 600, .mostWaiting = 0, .leastWaitingSeen = 0},
    {.name = "burst on a good link, estimated", .told = false, .capacity = 16384,
     .link = {{0, 1000000}}, .frameBytes = 10000, .framePeriodMs = 40, .burstFrames = 36,
     .runMs = 10000, .losesFrames = false, .holdsBack = false,
     .mostWaitingAfterMs = 600, .mostWaiting = 0, .leastWaitingSeen = 0},
};
// clang-format on

TEST(LinkWatchTest, LinksOfEveryKind) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Drive(c);
        if (c.stalls) {
            ASSERT_NE(out.stalledAtMs, kNever) << "never cut off";
            // 5 s after the last byte the socket took or the phone
            // acknowledged, which came once the link stopped and the
            // socket was full.
            EXPECT_GE(out.stalledAtMs, out.movedAtMs + kStalledSendMs);
            EXPECT_LE(out.stalledAtMs, out.movedAtMs + kStalledSendMs + 2 * kPassMs);
            EXPECT_GE(out.movedAtMs, c.linkStopsAtMs);
            EXPECT_LE(out.movedAtMs, c.linkStopsAtMs + kStalledSendMs);
        } else {
            EXPECT_EQ(out.stalledAtMs, kNever) << "cut off though its link moved";
        }
        if (c.losesFrames) {
            EXPECT_LT(out.taken, out.stored);
        } else {
            EXPECT_EQ(out.taken, out.stored);
        }
        if (c.holdsBack) {
            EXPECT_TRUE(out.heldBack);
        } else if (!c.losesFrames) {
            EXPECT_FALSE(out.heldBack);
        }
        EXPECT_LE(out.mostWaitingLate, c.mostWaiting);
        EXPECT_GE(out.mostWaiting, c.leastWaitingSeen);
        if (c.pauseToMs > c.pauseFromMs) {
            EXPECT_GT(out.idlePassesInPause, 0u) << "it never waited for a frame in the pause";
        }
        std::printf("%-36s stored %5u taken %5u held %d most waiting %2u stalled at %lld ms\n",
                    c.name, out.stored, out.taken, out.heldBack ? 1 : 0, out.mostWaiting,
                    out.stalledAtMs == kNever ? -1LL : static_cast<long long>(out.stalledAtMs));
    }
}

}  // namespace
