// Whole-record copies into and out of a frame ring, for the tests and
// benchmarks, which keep a frame of their own beside the ring. The library
// stores and reads frames in place (WriteFramePieces, ReadFrameWith).
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"

// WriteFramePieces of record's type, length and payload: the same contract
// and results, and kWriteMissing when record is missing.
int32_t WriteFrame(Channel& channel, FrameRing* ring, const FrameSlot* record)
    REQUIRES(channel.attachLock) EXCLUDES(ring->frameLock);

// ReadFrameWith that copies the chosen frame into record: the same results,
// and kReadMissing when record is missing.
int32_t ReadFrame(FrameRing* ring, FrameSlot* record, uint32_t wanted, int32_t* position,
                  ReadMode mode) EXCLUDES(ring->frameLock);
