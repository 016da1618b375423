// Frame intake: MobilePutSubFrame (declared in mobilestream.h, with the
// frame types and results) puts the host's frames, each behind its
// FrameHeader, straight into the channel's ring. It owns no state: it reads
// the channel's ring, sequence and streamRate and the ring's viewerCount and
// keyFrameWait under the channel's attachLock, and the ring's write takes
// frameLock inside that lock.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"

// Picture size report: two little-endian u16 at the start of the data.
constexpr uint32_t kSizeReportWidthOffset = 0;
constexpr uint32_t kSizeReportHeightOffset = 2;
// Reported sizes above these are halved, each on its own.
constexpr uint32_t kHalveWidthAbove = 600;
constexpr uint32_t kHalveHeightAbove = 400;

// FrameHeader: three little-endian u32 in front of every stored frame, sent
// to the phones as part of the frame.
constexpr uint32_t kHeaderSequenceOffset = 0;
constexpr uint32_t kHeaderStreamRateOffset = 4;
constexpr uint32_t kHeaderTypeCodeOffset = 8;

// The most host data that fits a slot behind the header.
constexpr uint32_t kMaxFrameData = kFramePayloadSize - kFrameHeaderSize;
static_assert(kMaxFrameData == MOBILE_MAX_FRAME_DATA, "the host's limit is a slot's");
