// The host's frame types (MOBILE_FRAME_* in mobilestream.h) as the library
// reads them: which ones readers start from, which ones are side frames, and
// the FrameHeader's type code the phones see (the FramePacket's kind is in
// wire/frame_packet_layout.h).
#pragma once

#include <cstdint>

#include "mobilestream.h"
#include "wire/frame_packet_layout.h"

// Readers start from key frames, start frames and side frames.
constexpr bool IsStartFrame(uint32_t type) {
    return type == MOBILE_FRAME_KEY || type == MOBILE_FRAME_START || type == MOBILE_FRAME_SIDE21 ||
           type == MOBILE_FRAME_SIDE22;
}

// Side frames pass a key-frame wait and are sent only when a phone asks.
constexpr bool IsSideFrame(uint32_t type) {
    return type == MOBILE_FRAME_SIDE21 || type == MOBILE_FRAME_SIDE22;
}

// After a key or start frame a reader goes on frame by frame.
constexpr bool StartsSequence(uint32_t type) {
    return type == MOBILE_FRAME_KEY || type == MOBILE_FRAME_START;
}

// The FrameHeader's type code: 36 for a key frame, 37 for a delta frame,
// every other type as it is.
constexpr uint32_t kTypeCodeKey = 36;
constexpr uint32_t kTypeCodeDelta = 37;
constexpr uint32_t HeaderTypeCode(uint32_t type) {
    return type == MOBILE_FRAME_KEY     ? kTypeCodeKey
           : type == MOBILE_FRAME_DELTA ? kTypeCodeDelta
                                        : type;
}
