// FramePackets as a server lays them out, for the phone side's tests, tools,
// benchmarks and fuzz targets that play the server: a frame cut into
// packets one at a time into a 412-byte buffer, or all at once. The library
// packs its own images in engine/frame_image from the same layout. No
// allocation, no locks; a cutter belongs to one thread.
#pragma once

#include <cstdint>

#include "wire/frame_packet_layout.h"
#include "wire/phone_messages.h"

// A frame to cut: the host's type, the ring's sequence, the image bytes.
struct PacketFrame {
    uint32_t sequence;
    uint32_t type;
    const uint8_t* payload;
    uint32_t length;
};

// The frame of any record with those four members (a ring slot).
template <typename Record>
PacketFrame PacketFrameOf(const Record& record) {
    return PacketFrame{record.sequence, record.type, record.payload, record.length};
}

// Cuts one frame. The frame's bytes must stay in place until the last packet
// is built.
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

void StartCut(PacketCutter* cutter, const PacketFrame& frame, bool compact);
// Builds the next packet in buffer and returns the bytes to send (8 + chunk
// when compact, else 412, zero after the chunk), with the chunk's length in
// *chunkLength; 0 once every packet of the frame is built.
uint32_t NextPacket(PacketCutter* cutter, MessageBuffer& buffer, uint32_t* chunkLength);

using PackedFrame = uint8_t[kPackedFrameSize];

// Builds all of the frame's packets into out, each exactly as NextPacket
// lays it out and sized as it goes on the wire; returns the bytes used, 0
// for an empty frame.
uint32_t PackFrame(const PacketFrame& frame, bool compact, PackedFrame& out);
