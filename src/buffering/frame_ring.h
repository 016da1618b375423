// A channel's ring of the 36 newest frames, shared by all its viewers. The
// ring's own frameLock, which lives as long as its slots, guards the
// indexes' changes, framesHeld and the slots. A ring moves between channels
// through the pool, so what goes with the channel it is attached to (its
// viewer counts, stream rate and writer's sequence) is the channel's, under
// its attachLock (channel_table.h), and what the pool keeps of it is the
// pool's (ring_pool.h). The functions below name the lock they need; the
// lock order is in platform/thread_annotations.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "buffering/channel_table.h"
#include "platform/platform.h"
#include "wire/frame_packet_layout.h"
#include "wire/frame_types.h"

// Slot counts and sizes fixed by the frame format.
constexpr uint32_t kRingSlots = 36;

// One stored frame. The fields sit right before the payload, which starts 12 bytes
// short of a 64-byte line so that the host's data behind the 12-byte frame
// header lands on a line: every copy of a frame, host data included, then
// runs between buffers of equal alignment.
struct alignas(64) FrameSlot {
    uint8_t padding[40];
    uint32_t sequence;
    uint32_t type;
    uint32_t length;
    uint8_t payload[kFramePayloadSize];
};
static_assert(offsetof(FrameSlot, payload) % 64 == 64 - kFrameHeaderSize,
              "host data after the header starts a cache line");

struct FrameRing {
    platform::Lock frameLock;          // made and deleted with the slots
    std::atomic<uint32_t> readIndex;   // changed under frameLock
    std::atomic<uint32_t> writeIndex;  // changed under frameLock; read without it for the backlog
    uint32_t framesHeld GUARDED_BY(frameLock);
    uint32_t slotCount;
    std::atomic<uint32_t> keyFrameWait;  // the intake tests and sets it unlocked
    std::atomic<uint32_t> viewerCount;   // the intake's first look is unlocked
    FrameSlot* slots PT_GUARDED_BY(frameLock);
};

// A read's two modes: the next frame after the wanted sequence, or the
// first start frame from the position on.
enum class ReadMode : int32_t { kSearch = 0, kSequential = 1 };

// AllocSlots's results.
enum class SlotsResult : uint8_t {
    kMade,
    kNoCount,   // a count of 0
    kNoMemory,
};

// A write's results.
enum class WriteResult : uint8_t {
    kStored,
    kMissing,  // no ring, no slot block, or no record
};

// A read's results: kFrame, or why no frame was taken.
enum class ReadResult : uint8_t {
    kFrame,
    kMissing,     // no ring, no slot block, or no record
    kEmpty,       // the ring holds no frame
    kNoStart,     // search: no start frame from the position on
    kFellBehind,  // sequential: the frame after the wanted one was overwritten
    kNotYet,      // sequential: the frame after the wanted one is not stored yet
};

// Makes the ring's block of count cleared slots, with its frameLock. No
// other thread may see the ring yet.
SlotsResult AllocSlots(FrameRing* ring, uint32_t count);
// Frees them, and the lock; no other thread may see the ring any more.
void FreeSlots(FrameRing* ring);

// Stores a frame of type, its payload in two pieces, head then body, as the
// ring's next frame, numbered with the channel's next sequence number and
// copied straight into the slot under the ring's frameLock: the writer needs
// no frame-sized record of its own. The payload is cut at kFramePayloadSize;
// a null body stores the head alone. The caller holds the channel's
// attachLock, which serialises writers; ring is the channel's. kMissing
// when the ring, its block or the head is missing; once stored, *writeIndex
// (where given) is the ring's new writeIndex.
WriteResult WriteFramePieces(Channel& channel, FrameRing* ring, uint32_t type,
                             const uint8_t* head, uint32_t headLength, const uint8_t* body,
                             uint32_t bodyLength, uint32_t* writeIndex = nullptr)
    REQUIRES(channel.attachLock) EXCLUDES(ring->frameLock);

// Hands the frame that mode chooses from *position on (a negative position
// is the oldest held frame) to visit, with its slot index, under the
// ring's frameLock, which it takes itself: visit must be short and must not
// take a lock of the channel. *position moves on kNoStart (to the newest
// frame's slot) and kFellBehind (to the slot examined).
using FrameVisit = void (*)(const FrameSlot& slot, uint32_t index, void* context);
ReadResult ReadFrameWith(FrameRing* ring, uint32_t wanted, int32_t* position, ReadMode mode,
                         FrameVisit visit, void* context) EXCLUDES(ring->frameLock);

// The slot of the newest held frame that starts a sequence (a key or start
// frame) and lies more than one frame after the sequence after, or -1: where
// a reader that must skip stale frames goes on. Takes the ring's frameLock.
int32_t NewestStartFrame(FrameRing* ring, uint32_t after) EXCLUDES(ring->frameLock);

// What a reader that searches from the oldest held frame would be handed at
// once: the bytes of the frames from the first one it may start from to the
// newest, their frame headers included. Takes the ring's frameLock.
uint64_t StartBytes(FrameRing* ring) EXCLUDES(ring->frameLock);
