// The frame ring: a fixed block of slots, one writer, any number of readers.
#include "buffering/frame_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Stores and finds frames in a circular block of slots. A write fills the slot at writeIndex and
// then moves the index on; readIndex marks the oldest frame and is pushed ahead when the two would
// meet, so one slot stays unused and a full ring of 36 slots holds 35 frames. Reading removes
// nothing: the caller passes its own position and sequence number, and the sequence stored in a
// slot shows whether it holds the frame wanted, an older one or one from a later lap. AllocSlots
// must succeed before frames can be stored or read.
constexpr uint32_t Next(uint32_t index) { return (index + 1) % kRingSlots; }
constexpr uint32_t Newest(uint32_t writeIndex) {
    return (writeIndex + kRingSlots - 1) % kRingSlots;
}

// The slots pointer itself is set while no other thread sees the ring.
bool SlotsMade(const FrameRing* ring) NO_THREAD_SAFETY_ANALYSIS { return ring->slots != nullptr; }

}  // namespace

// Nothing else sees the ring while its slots are made or freed.
SlotsResult AllocSlots(FrameRing* ring, uint32_t count) NO_THREAD_SAFETY_ANALYSIS {
    if (count == 0) return SlotsResult::kNoCount;
    ring->slotCount = count;
    ring->slots = static_cast<FrameSlot*>(::operator new[](
        sizeof(FrameSlot) * count, std::align_val_t{alignof(FrameSlot)}, std::nothrow));
    if (ring->slots == nullptr) return SlotsResult::kNoMemory;
    std::memset(static_cast<void*>(ring->slots), 0, sizeof(FrameSlot) * count);
    platform::LockInit(&ring->frameLock);
    return SlotsResult::kMade;
}

void FreeSlots(FrameRing* ring) NO_THREAD_SAFETY_ANALYSIS {
    if (ring->slots != nullptr) {
        ::operator delete[](ring->slots, std::align_val_t{alignof(FrameSlot)});
        ring->slots = nullptr;
        platform::LockDelete(&ring->frameLock);
    }
}

WriteResult WriteFramePieces(Channel& channel, FrameRing* ring, uint32_t type, const uint8_t* head,
                             uint32_t headLength, const uint8_t* body, uint32_t bodyLength,
                             uint32_t* writeIndex) {
    if (ring == nullptr || !SlotsMade(ring) || head == nullptr) return WriteResult::kMissing;
    headLength = std::min(headLength, kFramePayloadSize);
    bodyLength = body != nullptr ? std::min(bodyLength, kFramePayloadSize - headLength) : 0;
    channel.sequence += 1;
    platform::LockGuard hold(&ring->frameLock);
    const uint32_t w = ring->writeIndex.load(std::memory_order_relaxed);
    const uint32_t r = ring->readIndex.load(std::memory_order_relaxed);
    if (Next(w) == r) {
        ring->readIndex.store(Next(r), std::memory_order_relaxed);
    } else {
        ring->framesHeld += 1;
    }
    FrameSlot& slot = ring->slots[w];
    slot.length = headLength + bodyLength;
    slot.type = type;
    std::memcpy(slot.payload, head, headLength);
    if (bodyLength > 0) std::memcpy(slot.payload + headLength, body, bodyLength);
    slot.sequence = channel.sequence;
    ring->writeIndex.store(Next(w), std::memory_order_relaxed);
    if (writeIndex != nullptr) *writeIndex = Next(w);
    return WriteResult::kStored;
}

ReadResult ReadFrameWith(FrameRing* ring, uint32_t wanted, int32_t* position, ReadMode mode,
                         FrameVisit visit, void* context) {
    int32_t p = *position;
    if (ring == nullptr || !SlotsMade(ring)) return ReadResult::kMissing;
    platform::LockGuard hold(&ring->frameLock);
    if (ring->framesHeld == 0) return ReadResult::kEmpty;
    if (p >= 0) p %= static_cast<int32_t>(kRingSlots);
    if (p < 0) p = static_cast<int32_t>(ring->readIndex.load(std::memory_order_relaxed));
    const uint32_t w = ring->writeIndex.load(std::memory_order_relaxed);
    uint32_t at = static_cast<uint32_t>(p);

    if (mode == ReadMode::kSequential) {
        if (at == w) return ReadResult::kNotYet;
        const uint32_t s = ring->slots[at].sequence;
        if (s == wanted + 1) {
            visit(ring->slots[at], at, context);
            return ReadResult::kFrame;
        }
        if (s < wanted + 1) return ReadResult::kNotYet;
        *position = static_cast<int32_t>(at);
        return ReadResult::kFellBehind;
    }

    while (at != w) {
        const FrameSlot& slot = ring->slots[at];
        if (IsStartFrame(slot.type) && slot.sequence >= wanted) {
            visit(slot, at, context);
            return ReadResult::kFrame;
        }
        at = Next(at);
    }
    *position = static_cast<int32_t>(Newest(w));
    return ReadResult::kNoStart;
}

int32_t NewestStartFrame(FrameRing* ring, uint32_t after) {
    if (ring == nullptr || !SlotsMade(ring)) return -1;
    platform::LockGuard hold(&ring->frameLock);
    if (ring->framesHeld == 0) return -1;
    const uint32_t oldest = ring->readIndex.load(std::memory_order_relaxed);
    for (uint32_t at = Newest(ring->writeIndex.load(std::memory_order_relaxed));;
         at = (at + kRingSlots - 1) % kRingSlots) {
        const FrameSlot& slot = ring->slots[at];
        // Going backwards the numbers fall, so the first one too low ends the walk. With after =
        // 10, frame 11 is simply the next in order and gives -1; a start must be 12 or later to be
        // worth a jump.
        if (slot.sequence <= after + 1) return -1;
        if (StartsSequence(slot.type)) return static_cast<int32_t>(at);
        if (at == oldest) return -1;
    }
}

uint64_t StartBytes(FrameRing* ring) {
    if (ring == nullptr || !SlotsMade(ring)) return 0;
    platform::LockGuard hold(&ring->frameLock);
    if (ring->framesHeld == 0) return 0;
    const uint32_t w = ring->writeIndex.load(std::memory_order_relaxed);
    uint64_t bytes = 0;
    bool started = false;
    for (uint32_t at = ring->readIndex.load(std::memory_order_relaxed); at != w; at = Next(at)) {
        const FrameSlot& slot = ring->slots[at];
        started = started || IsStartFrame(slot.type);
        if (started) bytes += slot.length;
    }
    return bytes;
}
