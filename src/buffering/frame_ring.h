// A channel's ring of the 36 newest frames, shared by all its viewers. The
// ring's own frameLock, which lives as long as its slots, guards the
// indexes' changes, framesHeld and the slots; a ring moves between channels
// through the pool, so the attachLock of the channel it is attached to
// (channel_table.h) guards streamRate, the viewer counts and the writer's
// sequence, and the pool's lock guards inUse, dynamic and ringId. Lock
// order: the channel's attachLock, then the ring's frameLock. The functions
// below name the lock they need.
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
    uint32_t streamRate;
    std::atomic<uint32_t> keyFrameWait;  // the intake tests and sets it unlocked
    uint32_t inUse;
    uint32_t dynamic;
    uint32_t ringId;
    std::atomic<uint32_t> viewerCount;  // the intake's first look is unlocked
    uint32_t remoteViewers;
    uint32_t localViewers;
    uint32_t sequence;
    FrameSlot* slots PT_GUARDED_BY(frameLock);
};

// A read's two modes: the next frame after the wanted sequence, or the
// first start frame from the position on.
enum class ReadMode : int32_t { kSearch = 0, kSequential = 1 };

// AllocSlots's results.
constexpr int32_t kAllocOk = 0;
constexpr int32_t kAllocNoCount = -20;
constexpr int32_t kAllocNoMemory = -21;

// A write's failure; it otherwise returns the new writeIndex.
constexpr int32_t kWriteMissing = -20;

// A read's failures.
constexpr int32_t kReadMissing = -1;
constexpr int32_t kReadEmpty = -4;
constexpr int32_t kReadNoStart = -5;
constexpr int32_t kReadFellBehind = -6;
constexpr int32_t kReadNotYet = -7;

// Makes the ring's block of count cleared slots, with its frameLock:
// kAllocOk, kAllocNoCount (count is 0) or kAllocNoMemory. No other thread
// may see the ring yet.
int32_t AllocSlots(FrameRing* ring, uint32_t count);
// Frees them, and the lock; no other thread may see the ring any more.
int32_t FreeSlots(FrameRing* ring);

// Stores a frame of type, its payload in two pieces, head then body, as the
// ring's next frame, copied straight into the slot under the ring's
// frameLock: the writer needs no frame-sized record of its own. The payload
// is cut at kFramePayloadSize; a null body stores the head alone. The
// caller holds the channel's attachLock, which serialises writers. Returns
// the new writeIndex, or kWriteMissing when the ring, its block or the head
// is missing.
int32_t WriteFramePieces(Channel& channel, FrameRing* ring, uint32_t type, const uint8_t* head,
                         uint32_t headLength, const uint8_t* body, uint32_t bodyLength)
    REQUIRES(channel.attachLock) EXCLUDES(ring->frameLock);

// Hands the frame that mode chooses from *position on (a negative position
// is the oldest held frame) to visit, with its slot index, under the
// ring's frameLock, which it takes itself: visit must be short and must not
// take a lock of the channel. Returns the slot index, or one of the read
// failures above; *position moves on kReadNoStart and kReadFellBehind.
using FrameVisit = void (*)(const FrameSlot& slot, uint32_t index, void* context);
int32_t ReadFrameWith(FrameRing* ring, uint32_t wanted, int32_t* position, ReadMode mode,
                      FrameVisit visit, void* context) EXCLUDES(ring->frameLock);

// The slot of the newest held frame that starts a sequence (a key or start
// frame) and lies more than one frame after the sequence after, or -1: where
// a reader that must skip stale frames goes on. Takes the ring's frameLock.
int32_t NewestStartFrame(FrameRing* ring, uint32_t after) EXCLUDES(ring->frameLock);

// What a reader that searches from the oldest held frame would be handed at
// once: the bytes of the frames from the first one it may start from to the
// newest, their frame headers included. Takes the ring's frameLock.
uint64_t StartBytes(FrameRing* ring) EXCLUDES(ring->frameLock);
