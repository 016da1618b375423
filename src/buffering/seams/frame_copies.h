// Whole-record copies into and out of a frame ring, for the tests and
// benchmarks, which keep a frame of their own beside the ring. The library
// stores and reads frames in place (WriteFramePieces, ReadFrameWith).
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"

// WriteFramePieces of record's type, length and payload: the same contract
// and results, and kMissing when record is missing.
WriteResult WriteFrame(Channel& channel, FrameRing* ring, const FrameSlot* record,
                       uint32_t* writeIndex = nullptr)
    REQUIRES(channel.attachLock) EXCLUDES(ring->frameLock);

// ReadFrameWith that copies the chosen frame into record, and its slot into
// *slot where given: the same results, and kMissing when record is missing.
ReadResult ReadFrame(FrameRing* ring, FrameSlot* record, uint32_t wanted, int32_t* position,
                     ReadMode mode, uint32_t* slot = nullptr) EXCLUDES(ring->frameLock);
