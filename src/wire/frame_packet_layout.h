// A frame image (the 12-byte FrameHeader, then the host's data) and the
// FramePackets that carry it, as both ends lay them out. The server cuts
// images into packets (session/frame_packets), the phone side puts them
// together again (phone/frame_assembler). Constants and byte-size helpers
// only.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The packet header's fields.
constexpr size_t kMarkerOffset = 0;
constexpr size_t kKindOffset = 1;
constexpr size_t kSeq8Offset = 2;
constexpr size_t kIndexOffset = 3;
constexpr size_t kCountOffset = 4;
constexpr size_t kChunkLengthOffset = 5;  // 16 bits
constexpr size_t kReservedOffset = 7;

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
