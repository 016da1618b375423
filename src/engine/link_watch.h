// A viewer's link as its sender sees it: the bytes handed to the socket, the
// frames among them that the phone may not have yet, how many of those bytes
// the phone has acknowledged (the system's count, or where the system does
// not tell, what the library makes of its own sends), the rate it
// acknowledges at, and when the link last moved. Plain numbers in, decisions
// out: the sender feeds it what each send took and asks the system through
// an AckSource only when a decision needs it, so tables of cases drive it
// exactly as the sender does. No lock: the viewer's sender alone holds it
// (lent with its viewer).
#pragma once

#include <cstdint>

// Frames whose bytes the socket took and the phone may not have yet.
constexpr int32_t kTrackedFrames = 32;
// A link that neither takes a byte nor has one acknowledged for this long,
// while something is due or unacknowledged, has stopped.
constexpr uint32_t kStalledSendMs = 5000;
// A viewer whose socket holds this long of bytes at the rate its phone
// acknowledges them takes no new frame: it is this far from live already.
constexpr uint64_t kLinkFullMs = 1000;
// A frame the phone has not acknowledged this long after it went to the
// socket waits behind a slow link: a round trip and a delayed
// acknowledgement take less.
constexpr uint64_t kInFlightMs = 500;
// The system is asked about a socket at most this often.
constexpr uint64_t kLookEveryMs = 100;
// The acknowledgement rate's window: long enough to span a few round trips.
constexpr uint64_t kAckWindowMs = 250;
// The most one send hands a socket whose sends are limited.
constexpr uint32_t kMostSendLimit = 256 * 1024;
// Where the library estimates, a socket last found full longer ago than
// this may have run empty since: the estimate says nothing any more, and a
// viewer held back on it tries a send again.
constexpr uint64_t kFullEvidenceMs = 2000;

// The system's count of a socket's bytes that the peer has acknowledged
// since the connection opened, or -1 where it does not tell.
struct AckSource {
    int64_t (*count)(void* context);
    void* context;
};

// A frame handed to the socket: where its bytes end in the count of bytes
// handed over, and when.
struct FrameOut {
    uint64_t end;
    uint64_t atMs;
};

struct LinkWatch {
    uint64_t bytesOut;  // handed to the socket since the sender took it
    // The frames among them not known to be acknowledged, oldest first.
    FrameOut onTheirWay[kTrackedFrames];
    int32_t oldestEnd;
    int32_t endsHeld;
    // Of bytesOut, those acknowledged as last known, and the rate at which
    // the phone acknowledges (0 until measured) over its window.
    uint64_t acked;
    uint32_t ackedPerSecond;
    uint64_t windowAcked;
    uint64_t windowFromMs;
    uint64_t lookedAtMs;      // when acked was last brought up to date
    uint64_t bytesOutAtLook;  // bytesOut then
    // Last time the socket took a byte or the phone acknowledged one.
    uint64_t movedAtMs;
    // It took no frame while its link was full: the next one it takes is the
    // newest start frame, not the stale ones before it.
    bool heldBack;

    // Whether the system counts: then ackedBase is its count when the sender
    // took the socket, which bytesOut starts from.
    bool told;
    int64_t ackedBase;
    // Where it does not, acked is the library's estimate: a send that the
    // socket cuts short finds it full, holding capacity bytes (the most it
    // keeps queued); between two such moments every byte it took means one
    // that left, which measures the rate (the window above runs from one),
    // and a send it takes whole since the last shows at least how fast it
    // drains. From the last one on, what it held drains at that rate.
    uint32_t capacity;
    // The most one send hands it (0: no limit): from sendLimit, doubled by
    // each send at the limit that it takes whole once it has not been full
    // for kFullEvidenceMs or drains a limit's worth in a quarter of a
    // second, up to kMostSendLimit, and back to sendLimit when
    // it cuts one short; so a fast link is soon handed whole frames, and a
    // full one no more than its buffer.
    uint32_t sendLimit;
    uint32_t sendLimitNow;
    uint64_t fullAtMs;   // the last send cut short (0: none)
    uint64_t beganAtMs;  // when the sender took the socket
    uint64_t fullAtOut;  // bytesOut then
    uint64_t estimatedAtMs;
};

// The sender takes the socket over: acked is the system's count then (-1
// where it does not tell), capacity the most the socket holds unsent and
// unacknowledged, sendLimit the most one send may hand it (0: no limit).
void LinkBegin(LinkWatch* w, uint64_t now, int64_t acked, uint32_t capacity,
               uint32_t sendLimit = 0);
// The most one send may hand the socket, 0 for no limit.
uint32_t LinkSendLimit(const LinkWatch* w);

// A send was offered bytes and the socket took taken of them.
void LinkTook(LinkWatch* w, uint32_t taken, uint32_t offered, uint64_t now);
// A frame's bytes are all with the socket; end is where they end in
// bytesOut.
void LinkFrameOut(LinkWatch* w, uint64_t end, uint64_t now);

// Brings acked up to date: asks the system (or makes the estimate) and
// forgets the frames it has acknowledged. An acknowledgement is progress.
void LinkLook(LinkWatch* w, const AckSource& source, uint64_t now);

// Bytes handed over and not acknowledged, as last known.
uint64_t LinkUnacked(const LinkWatch* w);

// Whether a new frame would reach the phone late: what it has not
// acknowledged would take it kLinkFullMs or more. Asks the system only when
// what it knew, with all sent since, could mean that.
bool LinkFull(LinkWatch* w, const AckSource& source, uint64_t now);

// Before the viewer reads its next frame.
enum class LinkGate : uint8_t {
    kTake,        // read on
    kHold,        // take no frame: the link is full (heldBack)
    kFromNewest,  // it was held back: go on from the newest start frame
};
LinkGate LinkBeforeFrame(LinkWatch* w, const AckSource& source, uint64_t now);

// The frames handed to the socket so long ago (kInFlightMs) that they wait
// behind a slow link, not merely for a round trip; asks the system when
// the oldest may wait. frameInProgress: the socket does not have all of the
// last frame read yet, which the ring's own count already holds.
uint32_t LinkWaitingFrames(LinkWatch* w, const AckSource& source, uint64_t now,
                           bool frameInProgress);

// What the pass clock makes of the link.
enum class LinkPass : uint8_t {
    kWaitsForFrame,  // nothing due or held: only the idle limit ends it
    kMoving,         // bytes due or held back, and the link moved lately
    kFree,           // held back, and its link has room again: it may read on
    kTrySend,        // bytes due and nothing moved for kStalledSendMs: send once more
    kStalled,        // held back and nothing moved for kStalledSendMs
};
LinkPass LinkOnPass(LinkWatch* w, const AckSource& source, uint64_t now, bool bytesDue);

// Whether nothing moved for kStalledSendMs.
bool LinkStalled(const LinkWatch* w, uint64_t now);
// Bytes are due again, or the time since was not the link's (the viewer
// waited at its host lane): the stall clock starts now.
void LinkBytesDue(LinkWatch* w, uint64_t now);

// Whether a joiner's start (the bytes the ring would hand it at once)
// reaches a link that carries bytesPerSecond within about kLinkFullMs.
bool LinkStartFits(uint64_t startBytes, uint32_t bytesPerSecond);
