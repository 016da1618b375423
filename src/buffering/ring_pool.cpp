// Ring pool: hands out rings, resets the start rings, frees the others.
#include "buffering/ring_pool.h"

#include <new>

namespace {

// Lends frame rings to channels from a table of entries, all under the pool's lock. CreateRings
// fills the first entries; AcquireRing takes a free ring or builds another in a later entry, and
// ReleaseRing frees such an extra ring but only clears a start ring for its next use. A ring's
// ringId is its entry index plus one, which is how a returned ring is found again. New rings begin
// zeroed, with null slots, so FreeRing also works on one whose slots were never made.
FrameRing* MakeRing() { return new (std::nothrow) FrameRing{}; }

void FreeRing(FrameRing* ring) {
    FreeSlots(ring);
    delete ring;
}

void FreeAll(RingPool* pool) REQUIRES(pool->lock) {
    for (FrameRing*& ring : pool->rings) {
        if (ring != nullptr) FreeRing(ring);
        ring = nullptr;
    }
    pool->count = 0;
}

// A start ring handed back: slot headers and reading state cleared, the
// payload bytes, sequence numbers and viewer counters kept. No channel
// holds it any more (ReleaseRing's contract), so nothing reads or writes it
// meanwhile; its frameLock is taken all the same, after the pool's.
void ResetRing(FrameRing* ring) {
    platform::LockGuard hold(&ring->frameLock);
    // Only the headers are cleared: with length 0 a copy takes no payload bytes. The ring's own
    // sequence runs on, so the next channel's frames continue the numbering instead of starting
    // again at 1.
    for (uint32_t i = 0; i < ring->slotCount; ++i) {
        ring->slots[i].sequence = 0;
        ring->slots[i].type = 0;
        ring->slots[i].length = 0;
    }
    ring->readIndex.store(0, std::memory_order_relaxed);
    ring->writeIndex.store(0, std::memory_order_relaxed);
    ring->framesHeld = 0;
    ring->streamRate = 0;
    ring->keyFrameWait.store(0, std::memory_order_relaxed);
    ring->inUse = 0;
    ring->dynamic = 0;
}

}  // namespace

RingPool* NewRingPool() {
    auto* pool = new (std::nothrow) RingPool{};
    if (pool != nullptr) platform::LockInit(&pool->lock);
    return pool;
}

void DeleteRingPool(RingPool* pool) {
    if (pool == nullptr) return;
    platform::LockDelete(&pool->lock);
    delete pool;
}

int32_t CreateRings(RingPool* pool, uint32_t count) {
    if (count > static_cast<uint32_t>(kPoolEntries)) return kCreateTooMany;
    platform::LockGuard hold(&pool->lock);
    // The count is set ahead of the rings; if one cannot be made, FreeAll brings it back to 0
    // along with the entries.
    pool->count = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        FrameRing* ring = MakeRing();
        if (ring == nullptr) {
            FreeAll(pool);
            return kCreateNoRing;
        }
        // Entered before its slots are made, so that FreeAll also frees this ring when AllocSlots
        // fails.
        pool->rings[i] = ring;
        if (AllocSlots(ring, kRingSlots) != kAllocOk) {
            FreeAll(pool);
            return kCreateNoSlots;
        }
        ring->ringId = i + 1;
    }
    return kCreateOk;
}

FrameRing* AcquireRing(RingPool* pool) {
    platform::LockGuard hold(&pool->lock);
    // A pool without rings lends nothing and does not grow, so after DestroyRings no ring is made
    // on demand.
    if (pool->count <= 0) return nullptr;
    for (int32_t i = 0; i < kPoolEntries; ++i) {
        FrameRing* ring = pool->rings[i];
        if (ring != nullptr && ring->inUse == 0) {
            ring->ringId = static_cast<uint32_t>(i + 1);
            ring->inUse = 1;
            return ring;
        }
    }
    // Every existing ring is in use: make one in the first empty entry.
    for (int32_t i = kStartRings; i < kPoolEntries; ++i) {
        if (pool->rings[i] != nullptr) continue;
        FrameRing* ring = MakeRing();
        if (ring == nullptr) return nullptr;
        if (AllocSlots(ring, kRingSlots) != kAllocOk) {
            FreeRing(ring);
            return nullptr;
        }
        // The ring enters the table only once its slots exist; until then a failure has just the
        // ring itself to free.
        pool->rings[i] = ring;
        pool->count += 1;
        ring->ringId = static_cast<uint32_t>(i + 1);
        ring->dynamic = 1;
        ring->inUse = 1;
        return ring;
    }
    return nullptr;
}

int32_t ReleaseRing(RingPool* pool, FrameRing* ring) {
    if (ring == nullptr) return kReleaseNoRing;
    platform::LockGuard hold(&pool->lock);
    ring->inUse = 0;
    if (ring->dynamic == 1) {
        for (int32_t i = kStartRings; i < kPoolEntries; ++i) {
            // Entry 8 holds ringId 9, for example. The ring is deleted here, so the caller's
            // pointer is dead once this returns.
            if (pool->rings[i] != nullptr && pool->rings[i]->ringId == ring->ringId) {
                FreeRing(pool->rings[i]);
                pool->rings[i] = nullptr;
                pool->count -= 1;
                return kReleaseOk;
            }
        }
        return kReleaseOk;
    }
    ResetRing(ring);
    return kReleaseOk;
}

int32_t DestroyRings(RingPool* pool) {
    platform::LockGuard hold(&pool->lock);
    for (FrameRing*& ring : pool->rings) {
        if (ring == nullptr) continue;
        FreeRing(ring);
        ring = nullptr;
        pool->count -= 1;
    }
    if (pool->count < 0) pool->count = 0;
    return 0;
}
