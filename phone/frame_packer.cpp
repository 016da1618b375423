// Cutting frame images into FramePackets.
#include "phone/frame_packer.h"

#include <algorithm>
#include <cstring>

void StartCut(PacketCutter* cutter, const PacketFrame& frame, bool compact) {
    cutter->image = frame.payload;
    // A frame never holds more than a slot's payload; the bound keeps a
    // corrupt length from reading past it.
    cutter->length = std::min(frame.length, kFramePayloadSize);
    cutter->offset = 0;
    cutter->packetCount = PacketCountFor(cutter->length);
    cutter->nextIndex = 0;
    cutter->kind = PacketKind(frame.type);
    cutter->seq8 = Seq8(frame.sequence);
    cutter->compact = compact;
}

namespace {

// The next packet's header and chunk at out; returns the chunk's length.
uint32_t PutHeaderAndChunk(PacketCutter* cutter, uint8_t* out) {
    const uint32_t chunk = std::min(kPacketChunkMax, cutter->length - cutter->offset);
    PutPacketHeader(out, cutter->kind, cutter->seq8, cutter->nextIndex, cutter->packetCount, chunk);
    std::memcpy(out + kPacketHeaderSize, cutter->image + cutter->offset, chunk);
    cutter->offset += chunk;
    ++cutter->nextIndex;
    return chunk;
}

}  // namespace

uint32_t NextPacket(PacketCutter* cutter, MessageBuffer& buffer, uint32_t* chunkLength) {
    if (cutter->nextIndex >= cutter->packetCount) {
        *chunkLength = 0;
        return 0;
    }
    const uint32_t chunk = PutHeaderAndChunk(cutter, buffer);
    std::memset(buffer + kPacketHeaderSize + chunk, 0, kPacketChunkMax - chunk);
    *chunkLength = chunk;
    return PacketWireSize(cutter->compact, static_cast<uint16_t>(chunk));
}

uint32_t PackFrame(const PacketFrame& frame, bool compact, PackedFrame& out) {
    PacketCutter cutter;
    StartCut(&cutter, frame, compact);
    uint32_t used = 0;
    while (cutter.nextIndex < cutter.packetCount) {
        uint8_t* packet = out + used;
        const uint32_t chunk = PutHeaderAndChunk(&cutter, packet);
        const uint32_t size = PacketWireSize(compact, static_cast<uint16_t>(chunk));
        std::memset(packet + kPacketHeaderSize + chunk, 0, size - kPacketHeaderSize - chunk);
        used += size;
    }
    return used;
}
