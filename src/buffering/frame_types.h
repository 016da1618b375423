// The host's frame types (MOBILE_FRAME_* in mobilestream.h) as the library
// reads them: which ones readers start from, which ones are side frames, and
// the two codings the phones see, the FrameHeader's type code and the
// FramePacket's kind.
#pragma once

#include <cstdint>

#include "mobilestream.h"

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

// The FramePacket's kind: the start and side frames keep a kind of their
// own, every other type (delta frames included) is 37.
constexpr uint8_t kKindKey = 36;
constexpr uint8_t kKindStart9 = 9;
constexpr uint8_t kKindSide21 = 21;
constexpr uint8_t kKindSide22 = 22;
constexpr uint8_t kKindOther = 37;
constexpr uint8_t PacketKind(uint32_t type) {
    return type == MOBILE_FRAME_KEY      ? kKindKey
           : type == MOBILE_FRAME_START  ? kKindStart9
           : type == MOBILE_FRAME_SIDE21 ? kKindSide21
           : type == MOBILE_FRAME_SIDE22 ? kKindSide22
                                         : kKindOther;
}
constexpr bool IsSideKind(uint8_t kind) { return kind == kKindSide21 || kind == kKindSide22; }
