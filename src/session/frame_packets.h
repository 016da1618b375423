// FramePackets: the server cuts a stored frame image into packets, one at a
// time into the caller's 412-byte message buffer, and the phone side puts
// them together again. No allocation, no locks; a cutter and an assembler
// each belong to one thread.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "buffering/frame_types.h"
#include "session/phone_protocol.h"

// The packet layout's constants.
constexpr uint8_t kPacketMarker = 127;
constexpr uint32_t kPacketHeaderSize = 8;
constexpr uint32_t kPacketChunkMax = 404;
constexpr uint32_t kFullPacketSize = 412;  // kPacketHeaderSize + kPacketChunkMax
constexpr uint32_t kMaxFramePackets = (kFramePayloadSize + kPacketChunkMax - 1) / kPacketChunkMax;
static_assert(kFullPacketSize == kMessageBufferSize, "a full packet fills the buffer");
static_assert(kMaxFramePackets == 122, "a 49152-byte frame takes 122 packets");

inline uint8_t Seq8(uint32_t sequence) { return static_cast<uint8_t>(sequence % 255); }
inline uint32_t PacketCountFor(uint32_t length) {
    return (length + kPacketChunkMax - 1) / kPacketChunkMax;
}

// Server side: cuts one frame. The frame must stay in place until the last
// packet is built.
struct PacketCutter {
    const uint8_t* image;
    uint32_t length;  // the frame's length, at most the payload's size
    uint32_t offset;  // bytes of the image already cut
    uint32_t packetCount;
    uint32_t nextIndex;
    uint8_t kind;
    uint8_t seq8;
    bool compact;
};

void StartCut(PacketCutter* cutter, const FrameSlot* frame, bool compact);
// Builds the next packet in buffer and returns the bytes to send (8 + chunk
// when compact, else 412, zero after the chunk), with the chunk's length in
// *chunkLength; 0 once every packet of the frame is built.
uint32_t NextPacket(PacketCutter* cutter, MessageBuffer& buffer, uint32_t* chunkLength);

// Every packet of one frame back to back, as they go on the wire: room for
// the most packets at full size.
constexpr uint32_t kPackedFrameSize = kMaxFramePackets * kFullPacketSize;
using PackedFrame = uint8_t[kPackedFrameSize];

// Builds all of the frame's packets into out, each exactly as NextPacket
// lays it out and sized as it goes on the wire; returns the bytes used, 0
// for an empty frame. One send of them puts the frame on the wire whole.
uint32_t PackFrame(const FrameSlot* frame, bool compact, PackedFrame& out);

// Phone side.
struct PacketHeader {
    uint8_t kind;
    uint8_t seq8;
    uint8_t packetIndex;
    uint8_t packetCount;
    uint16_t chunkLength;
};

// A message from the server is a packet when its first byte is the marker;
// command replies start with the low byte of their code.
inline bool IsPacketStart(uint8_t firstByte) { return firstByte == kPacketMarker; }

// Reads the first 8 bytes of a packet; false when size is below 8, or the
// marker, the counts or the chunk's length are out of range.
bool ParsePacketHeader(const uint8_t* data, uint32_t size, PacketHeader* out);
// The bytes a packet takes on the wire.
inline uint32_t PacketWireSize(bool compact, uint16_t chunkLength) {
    return compact ? kPacketHeaderSize + chunkLength : kFullPacketSize;
}

// AddPacket's results.
constexpr int32_t kAssemblePartial = 0;     // more packets to come
constexpr int32_t kAssembleComplete = 1;    // image holds the whole frame
constexpr int32_t kAssembleMalformed = -2;  // not a packet of the right size
constexpr int32_t kAssembleOutOfOrder = -3; // missing, repeated or foreign packet

// Puts one frame together; large (a whole frame image), so keep it off small
// stacks.
struct FrameAssembler {
    uint8_t image[kFramePayloadSize];
    uint32_t length;    // bytes gathered so far; the frame's length when complete
    PacketHeader frame; // the first packet's header
    uint32_t nextIndex; // 0 while no frame is begun
};

void ResetAssembler(FrameAssembler* assembler);
// Adds one received packet of size bytes. A packet that does not follow the
// last one (a missing or out-of-order packet, one of another frame, or a
// chunk short of 404 bytes before the last) is refused and drops the frame
// begun; the next frame must start again at packetIndex 0.
int32_t AddPacket(FrameAssembler* assembler, const uint8_t* packet, uint32_t size,
                  bool compact);
