// Putting frames together from their FramePackets.
#include "phone/frame_assembler.h"

#include <cstring>

#include "wire/byte_order.h"

// The fields are written before their ranges are checked, so after a false return out may hold
// rejected values; use it only when the result is true.
bool ParsePacketHeader(const uint8_t* data, uint32_t size, PacketHeader* out) {
    if (data == nullptr || size < kPacketHeaderSize ||
        GetU8(data, kMarkerOffset) != kPacketMarker) {
        return false;
    }
    out->kind = GetU8(data, kKindOffset);
    out->seq8 = GetU8(data, kSeq8Offset);
    out->packetIndex = GetU8(data, kIndexOffset);
    out->packetCount = GetU8(data, kCountOffset);
    out->chunkLength = GetU16(data, kChunkLengthOffset);
    // Indexes count from 0: a count of 3 admits 0, 1 and 2. An empty chunk is refused, so an
    // accepted packet adds at least one byte.
    return out->packetCount >= 1 && out->packetCount <= kMaxFramePackets &&
           out->packetIndex < out->packetCount && out->chunkLength >= 1 &&
           out->chunkLength <= kPacketChunkMax;
}

void ResetAssembler(FrameAssembler* assembler) {
    assembler->length = 0;
    assembler->frame = PacketHeader{};
    assembler->nextIndex = 0;
}

// Any failure drops the partial frame and the packet with it: a packet of index 0 arriving
// mid-frame is not taken as a new start.
int32_t AddPacket(FrameAssembler* assembler, const uint8_t* packet, uint32_t size,
                  bool compact) {
    PacketHeader header;
    if (!ParsePacketHeader(packet, size, &header) ||
        size != PacketWireSize(compact, header.chunkLength)) {
        ResetAssembler(assembler);
        return kAssembleMalformed;
    }
    const bool last = header.packetIndex + 1u == header.packetCount;
    // Only the last packet may carry a short chunk.
    bool follows = header.packetIndex == assembler->nextIndex &&
                   (last || header.chunkLength == kPacketChunkMax);
    // At index 0 the stored header is still the previous frame's, so there is nothing to compare
    // with.
    if (follows && assembler->nextIndex > 0) {
        follows = header.kind == assembler->frame.kind && header.seq8 == assembler->frame.seq8 &&
                  header.packetCount == assembler->frame.packetCount;
    }
    if (!follows) {
        ResetAssembler(assembler);
        return kAssembleOutOfOrder;
    }
    if (assembler->nextIndex == 0) {
        assembler->frame = header;
        assembler->length = 0;
    }
    // 122 packets of 404 bytes would be more than a frame can hold.
    if (assembler->length + header.chunkLength > kFramePayloadSize) {
        ResetAssembler(assembler);
        return kAssembleMalformed;
    }
    std::memcpy(assembler->image + assembler->length, packet + kPacketHeaderSize,
                header.chunkLength);
    assembler->length += header.chunkLength;
    if (last) {
        // Length and image stay as they are for the caller to read before the next AddPacket,
        // which overwrites or resets them.
        assembler->nextIndex = 0;
        return kAssembleComplete;
    }
    ++assembler->nextIndex;
    return kAssemblePartial;
}
