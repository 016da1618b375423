// Frame intake: MobilePutSubFrame (declared in mobilestream.h) puts the
// host's frames, each behind its FrameHeader, into the channel's ring. It
// owns no state: it reads channelRings and the ring's viewerCount,
// keyFrameWait, sequence and streamRate under attachLock of the channel, and
// WriteFrame takes frameLock inside that lock.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"

// Host frame types with a meaning of their own (kTypeKey, kTypeSide21 and
// kTypeSide22 are in frame_ring.h).
constexpr int32_t kTypeDelta = 1;
constexpr int32_t kTypeSizeReport = 16;  // not a frame: width, height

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
constexpr uint32_t kTypeCodeKey = 36;
constexpr uint32_t kTypeCodeDelta = 37;

// The most host data that fits a slot behind the header.
constexpr uint32_t kMaxFrameData = kFramePayloadSize - kFrameHeaderSize;

// The header's type code of a host frame type.
constexpr uint32_t TypeCode(int32_t type) {
    return type == static_cast<int32_t>(kTypeKey) ? kTypeCodeKey
           : type == kTypeDelta                   ? kTypeCodeDelta
                                                  : static_cast<uint32_t>(type);
}
