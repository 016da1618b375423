// The pool that owns every frame ring: 8 made at start and kept, up to 64 in
// all, those beyond the first 8 made on demand and destroyed on return.
// Callers hold attachLock of their channel; the pool's own lock keeps calls
// for different channels apart and guards count and the entries, each a
// ring with what the pool keeps of it. Lock order: platform/thread_annotations.h.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "platform/platform.h"

constexpr int32_t kPoolEntries = 64;
constexpr int32_t kStartRings = 8;

// Entry i holds the ring of id i + 1, or none.
struct PoolEntry {
    FrameRing* ring;
    bool inUse;    // handed out
    bool dynamic;  // made on demand: freed when it comes back
};

struct RingPool {
    platform::Lock lock;
    int32_t count GUARDED_BY(lock);  // rings that exist
    PoolEntry entries[kPoolEntries] GUARDED_BY(lock);
};

// Makes an empty pool (count 0, no rings) with its lock; null without memory.
RingPool* NewRingPool();
// Frees the pool object and its lock; its rings must be destroyed already.
void DeleteRingPool(RingPool* pool);

// CreateRings's results.
enum class CreateResult : uint8_t {
    kCreated,
    kTooMany,  // count above 64
    kNoRing,   // no memory for a ring
    kNoSlots,  // no memory for a ring's slots
};

// ReleaseRing's results.
enum class ReleaseResult : uint8_t {
    kReleased,
    kNoRing,  // the ring pointer is null
};

// The start rings, in entries 0 to count - 1; on a failure none is left.
CreateResult CreateRings(RingPool* pool, uint32_t count);
// A ring now in use, or null when none is free and none can be made.
FrameRing* AcquireRing(RingPool* pool);
// Takes a ring back: one made on demand is freed, a start ring is reset. So
// the caller must hold the attachLock of the channel the ring was attached
// to, have emptied that channel's entry under it, and the ring's last viewer
// must have left: no reader or writer can reach the ring any more.
// DetachRing (channel_table.h) is the way a channel gives its ring back.
ReleaseResult ReleaseRing(RingPool* pool, FrameRing* ring);
void DestroyRings(RingPool* pool);
