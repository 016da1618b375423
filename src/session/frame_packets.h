// FramePackets on the server's side: a stored frame image cut into packets,
// one at a time into the caller's 412-byte message buffer or all at once
// (the phone side puts them together again in phone/frame_assembler). No
// allocation, no locks; a cutter belongs to one thread.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "buffering/frame_types.h"
#include "session/phone_protocol.h"
#include "wire/frame_packet_layout.h"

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
