// The phone side of FramePackets: reading a packet's header and putting one
// frame together again from its packets. No allocation, no locks; an
// assembler belongs to one thread. For the tools, tests and fuzz targets,
// never the shipped library.
#pragma once

#include <cstdint>

#include "wire/frame_packet_layout.h"

struct PacketHeader {
    uint8_t kind;
    uint8_t seq8;
    uint8_t packetIndex;
    uint8_t packetCount;
    uint16_t chunkLength;
};

// Reads the first 8 bytes of a packet; false when size is below 8, or the
// marker, the counts or the chunk's length are out of range.
bool ParsePacketHeader(const uint8_t* data, uint32_t size, PacketHeader* out);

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
