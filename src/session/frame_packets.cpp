// Cutting frame images into FramePackets and putting them together again.
#include "session/frame_packets.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"

namespace {

// Byte positions in the 8-byte packet header. The chunk length takes two bytes, 5 and 6, which is
// why the next field sits at 7. PutHeaderAndChunk and ParsePacketHeader share these, so the
// writing and reading sides stay in step.
constexpr size_t kMarkerOffset = 0;
constexpr size_t kKindOffset = 1;
constexpr size_t kSeq8Offset = 2;
constexpr size_t kIndexOffset = 3;
constexpr size_t kCountOffset = 4;
constexpr size_t kChunkLengthOffset = 5;
constexpr size_t kReservedOffset = 7;

}  // namespace

void StartCut(PacketCutter* cutter, const FrameSlot* frame, bool compact) {
    cutter->image = frame->payload;
    // A slot never holds more than its payload; the bound keeps a corrupt
    // length from reading past it.
    cutter->length = std::min(frame->length, kFramePayloadSize);
    cutter->offset = 0;
    // Comes from the bounded length, so the count and the chunks cut later agree; an empty frame
    // gives 0 packets and both packing loops end at once.
    cutter->packetCount = PacketCountFor(cutter->length);
    cutter->nextIndex = 0;
    cutter->kind = PacketKind(frame->type);
    cutter->seq8 = Seq8(frame->sequence);
    cutter->compact = compact;
}

namespace {

// The next packet's header and chunk at out; returns the chunk's length.
uint32_t PutHeaderAndChunk(PacketCutter* cutter, uint8_t* out) {
    // Every chunk but the last is full: 1000 bytes go out as 404, 404 and 192. Callers check
    // nextIndex against packetCount first, so there are still bytes to cut here.
    const uint32_t chunk = std::min(kPacketChunkMax, cutter->length - cutter->offset);
    PutU8(out, kMarkerOffset, kPacketMarker);
    PutU8(out, kKindOffset, cutter->kind);
    PutU8(out, kSeq8Offset, cutter->seq8);
    PutU8(out, kIndexOffset, static_cast<uint8_t>(cutter->nextIndex));
    PutU8(out, kCountOffset, static_cast<uint8_t>(cutter->packetCount));
    PutU16(out, kChunkLengthOffset, static_cast<uint16_t>(chunk));
    PutU8(out, kReservedOffset, 0);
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
    // The caller's buffer may still hold an earlier message, and a full-size packet sends all 412
    // bytes. After a last chunk of 192 this clears the remaining 212.
    std::memset(buffer + kPacketHeaderSize + chunk, 0, kPacketChunkMax - chunk);
    *chunkLength = chunk;
    return PacketWireSize(cutter->compact, static_cast<uint16_t>(chunk));
}

// Writes straight into out instead of calling NextPacket, which needs a whole message buffer for
// each packet. A frame of 1000 bytes takes 3 * 412 = 1236 bytes at full size, or 1000 + 3 * 8 =
// 1024 when compact.
uint32_t PackFrame(const FrameSlot* frame, bool compact, PackedFrame& out) {
    PacketCutter cutter;
    StartCut(&cutter, frame, compact);
    uint32_t used = 0;
    while (cutter.nextIndex < cutter.packetCount) {
        uint8_t* packet = out + used;
        const uint32_t chunk = PutHeaderAndChunk(&cutter, packet);
        const uint32_t size = PacketWireSize(compact, static_cast<uint16_t>(chunk));
        // Compact packets end with their chunk, so the length here is 0 and nothing past the
        // packet is touched.
        std::memset(packet + kPacketHeaderSize + chunk, 0, size - kPacketHeaderSize - chunk);
        used += size;
    }
    return used;
}

// Checks the header's own fields against each other but not chunkLength against size; AddPacket
// does that. When a range test fails, out has already been filled, so use it only after true.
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
    return out->packetCount >= 1 && out->packetCount <= kMaxFramePackets &&
           out->packetIndex < out->packetCount && out->chunkLength >= 1 &&
           out->chunkLength <= kPacketChunkMax;
}

// The image bytes stay in place; with length 0 they no longer count, and the next packet 0
// overwrites them.
void ResetAssembler(FrameAssembler* assembler) {
    assembler->length = 0;
    assembler->frame = PacketHeader{};
    assembler->nextIndex = 0;
}

int32_t AddPacket(FrameAssembler* assembler, const uint8_t* packet, uint32_t size,
                  bool compact) {
    PacketHeader header;
    // Demanding the exact size proves that the chunk lies wholly inside packet before it is
    // copied. A compact chunk of 192 must come as 200 bytes, a full-size one as 412.
    if (!ParsePacketHeader(packet, size, &header) ||
        size != PacketWireSize(compact, header.chunkLength)) {
        ResetAssembler(assembler);
        return kAssembleMalformed;
    }
    const bool last = header.packetIndex + 1u == header.packetCount;
    // Only the last packet may be short, so packet n lands at n * 404. After a reset nextIndex is
    // 0, and packets from the middle of a frame are refused until a packet 0 arrives.
    bool follows = header.packetIndex == assembler->nextIndex &&
                   (last || header.chunkLength == kPacketChunkMax);
    // Packet 0 has nothing to match; later ones must carry the same kind, sequence byte and count,
    // or chunks of two frames would be joined.
    if (follows && assembler->nextIndex > 0) {
        follows = header.kind == assembler->frame.kind && header.seq8 == assembler->frame.seq8 &&
                  header.packetCount == assembler->frame.packetCount;
    }
    if (!follows) {
        // The refused packet is not kept, even if it is the packet 0 of another frame.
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
        // Length, frame and image are left for the caller to read; they hold until the next call,
        // where a new packet 0 starts over.
        assembler->nextIndex = 0;
        return kAssembleComplete;
    }
    ++assembler->nextIndex;
    return kAssemblePartial;
}
