// A frame image (the 12-byte FrameHeader, then the host's data) and the
// FramePackets that carry it, as both ends lay them out. The server packs
// images into packets (engine/frame_image), the phone side cuts them for its
// tests and tools (phone/frame_packer) and puts them together again
// (phone/frame_assembler). Constants and byte helpers only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mobilestream.h"
#include "wire/byte_order.h"
#include "wire/phone_messages.h"

// A frame image fills at most a ring slot's payload.
constexpr uint32_t kFramePayloadSize = 49152;
constexpr uint32_t kFrameHeaderSize = 12;

constexpr uint8_t kPacketMarker = 127;
constexpr uint32_t kPacketHeaderSize = 8;
constexpr uint32_t kPacketChunkMax = 404;
constexpr uint32_t kFullPacketSize = 412;  // kPacketHeaderSize + kPacketChunkMax
constexpr uint32_t kMaxFramePackets = (kFramePayloadSize + kPacketChunkMax - 1) / kPacketChunkMax;
static_assert(kFullPacketSize == kMessageBufferSize, "a full packet fills the buffer");
static_assert(kMaxFramePackets == 122, "a 49152-byte frame takes 122 packets");
// Every packet of one frame back to back, as they go on the wire: room for
// the most packets at full size.
constexpr uint32_t kPackedFrameSize = kMaxFramePackets * kFullPacketSize;

// The packet header's fields.
constexpr size_t kMarkerOffset = 0;
constexpr size_t kKindOffset = 1;
constexpr size_t kSeq8Offset = 2;
constexpr size_t kIndexOffset = 3;
constexpr size_t kCountOffset = 4;
constexpr size_t kChunkLengthOffset = 5;  // 16 bits
constexpr size_t kReservedOffset = 7;

// The FramePacket's kind: the start and side frames keep a kind of their
// own, every other host type (delta frames included) is 37.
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

inline uint8_t Seq8(uint32_t sequence) { return static_cast<uint8_t>(sequence % 255); }
inline uint32_t PacketCountFor(uint32_t length) {
    return (length + kPacketChunkMax - 1) / kPacketChunkMax;
}

// A message from the server is a packet when its first byte is the marker;
// command replies start with the low byte of their code.
inline bool IsPacketStart(uint8_t firstByte) { return firstByte == kPacketMarker; }

// The bytes a packet takes on the wire.
inline uint32_t PacketWireSize(bool compact, uint16_t chunkLength) {
    return compact ? kPacketHeaderSize + chunkLength : kFullPacketSize;
}

// Writes a packet's 8-byte header at out: the marker, kind, the sequence's
// low count, the packet's index of count, the chunk's length, zero.
inline void PutPacketHeader(uint8_t* out, uint8_t kind, uint8_t seq8, uint32_t index,
                            uint32_t count, uint32_t chunkLength) {
    PutU8(out, kMarkerOffset, kPacketMarker);
    PutU8(out, kKindOffset, kind);
    PutU8(out, kSeq8Offset, seq8);
    PutU8(out, kIndexOffset, static_cast<uint8_t>(index));
    PutU8(out, kCountOffset, static_cast<uint8_t>(count));
    PutU16(out, kChunkLengthOffset, static_cast<uint16_t>(chunkLength));
    PutU8(out, kReservedOffset, 0);
}
