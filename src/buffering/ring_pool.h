// The pool that owns every frame ring: 8 made at start and kept, up to 64 in
// all, those beyond the first 8 made on demand and destroyed on return.
// Callers hold attachLock of their channel; the pool's own lock keeps calls
// for different channels apart and guards count, rings and each ring's
// inUse, dynamic and ringId.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "platform/platform.h"

constexpr int32_t kPoolEntries = 64;
constexpr int32_t kStartRings = 8;

struct RingPool {
    platform::Lock lock;
    int32_t count GUARDED_BY(lock);
    FrameRing* rings[kPoolEntries] GUARDED_BY(lock);
};

// Makes an empty pool (count 0, no rings) with its lock; null without memory.
RingPool* NewRingPool();
// Frees the pool object and its lock; its rings must be destroyed already.
void DeleteRingPool(RingPool* pool);

// CreateRings's results.
constexpr int32_t kCreateOk = 0;
constexpr int32_t kCreateTooMany = -20;  // count above 64
constexpr int32_t kCreateNoRing = -21;   // no memory for a ring
constexpr int32_t kCreateNoSlots = -22;  // no memory for a ring's slots

// ReleaseRing's results.
constexpr int32_t kReleaseOk = 0;
constexpr int32_t kReleaseNoRing = -20;  // the ring pointer is null

int32_t CreateRings(RingPool* pool, uint32_t count);
// A ring now in use, or null when none is free and none can be made.
FrameRing* AcquireRing(RingPool* pool);
// Takes a ring back: one made on demand is freed, a start ring is reset. So
// the caller must hold the attachLock of
// the channel the ring was attached to, have emptied that channel's entry
// under it, and the ring's last viewer must have left: no reader or writer
// can reach the ring any more.
int32_t ReleaseRing(RingPool* pool, FrameRing* ring);
int32_t DestroyRings(RingPool* pool);
