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
    for (PoolEntry& entry : pool->entries) {
        if (entry.ring != nullptr) FreeRing(entry.ring);
        entry = PoolEntry{};
    }
    pool->count = 0;
}

// A start ring handed back: slot headers and reading state cleared, the
// payload bytes kept. No channel holds it any more (ReleaseRing's contract),
// so nothing reads or writes it meanwhile; its frameLock is taken all the
// same, after the pool's.
void ResetRing(FrameRing* ring) {
    platform::LockGuard hold(&ring->frameLock);
    for (uint32_t i = 0; i < ring->slotCount; ++i) {
        ring->slots[i].sequence = 0;
        ring->slots[i].type = 0;
        ring->slots[i].length = 0;
    }
    ring->readIndex.store(0, std::memory_order_relaxed);
    ring->writeIndex.store(0, std::memory_order_relaxed);
    ring->framesHeld = 0;
    ring->keyFrameWait.store(0, std::memory_order_relaxed);
}

// A ring with its block of slots, or null without memory.
FrameRing* MakeRingWithSlots() {
    FrameRing* ring = MakeRing();
    if (ring == nullptr) return nullptr;
    if (AllocSlots(ring, kRingSlots) != SlotsResult::kMade) {
        FreeRing(ring);
        return nullptr;
    }
    return ring;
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

CreateResult CreateRings(RingPool* pool, uint32_t count) {
    if (count > static_cast<uint32_t>(kPoolEntries)) return CreateResult::kTooMany;
    platform::LockGuard hold(&pool->lock);
    pool->count = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        FrameRing* ring = MakeRing();
        if (ring == nullptr) {
            FreeAll(pool);
            return CreateResult::kNoRing;
        }
        pool->entries[i] = PoolEntry{ring, false, false};
        if (AllocSlots(ring, kRingSlots) != SlotsResult::kMade) {
            FreeAll(pool);
            return CreateResult::kNoSlots;
        }
    }
    return CreateResult::kCreated;
}

FrameRing* AcquireRing(RingPool* pool) {
    platform::LockGuard hold(&pool->lock);
    if (pool->count <= 0) return nullptr;
    for (PoolEntry& entry : pool->entries) {
        if (entry.ring != nullptr && !entry.inUse) {
            entry.inUse = true;
            return entry.ring;
        }
    }
    // Every existing ring is in use: make one in the first empty entry.
    for (int32_t i = kStartRings; i < kPoolEntries; ++i) {
        PoolEntry& entry = pool->entries[i];
        if (entry.ring != nullptr) continue;
        FrameRing* ring = MakeRingWithSlots();
        if (ring == nullptr) return nullptr;
        entry = PoolEntry{ring, true, true};
        pool->count += 1;
        return ring;
    }
    return nullptr;
}

ReleaseResult ReleaseRing(RingPool* pool, FrameRing* ring) {
    if (ring == nullptr) return ReleaseResult::kNoRing;
    platform::LockGuard hold(&pool->lock);
    for (PoolEntry& entry : pool->entries) {
        if (entry.ring != ring) continue;
        entry.inUse = false;
        if (entry.dynamic) {
            FreeRing(ring);
            entry = PoolEntry{};
            pool->count -= 1;
        } else {
            ResetRing(ring);
        }
        return ReleaseResult::kReleased;
    }
    return ReleaseResult::kReleased;
}

void DestroyRings(RingPool* pool) {
    platform::LockGuard hold(&pool->lock);
    for (PoolEntry& entry : pool->entries) {
        if (entry.ring == nullptr) continue;
        FreeRing(entry.ring);
        entry = PoolEntry{};
        pool->count -= 1;
    }
    if (pool->count < 0) pool->count = 0;
}
