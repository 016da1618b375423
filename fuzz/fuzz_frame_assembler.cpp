// The phone side's reassembler fed what an untrusted server sends: any
// sequence of packets of any size. A frame it calls complete must be exactly
// the chunks of its packets in order; any frame the phone side's cutter cuts
// must come back whole, byte for byte; and so must any frame the server's
// own packer (the engine's frame image) packs, whose packets are the
// cutter's, byte for byte, in both packet sizes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "buffering/frame_ring.h"
#include "engine/frame_image.h"
#include "fuzz_support.h"
#include "phone/frame_assembler.h"
#include "phone/frame_packer.h"

namespace {

// A frame from the input in a ring slot, and the packet size it goes in;
// false for an empty one.
bool TakeFrame(FuzzedDataProvider& input, FrameSlot* slot, bool* compact) {
    slot->sequence = input.ConsumeIntegral<uint32_t>();
    slot->type = input.ConsumeIntegral<uint32_t>();
    *compact = input.ConsumeBool();
    const std::vector<uint8_t> payload = input.ConsumeBytes<uint8_t>(kFramePayloadSize);
    if (payload.empty()) return false;
    std::memcpy(slot->payload, payload.data(), payload.size());
    slot->length = static_cast<uint32_t>(payload.size());
    return true;
}

// The assembler's frame is the slot's, byte for byte.
void ExpectWhole(const FrameAssembler* assembler, int32_t result, const FrameSlot& slot) {
    FUZZ_CHECK(result == kAssembleComplete);
    FUZZ_CHECK(assembler->length == slot.length);
    FUZZ_CHECK(std::memcmp(assembler->image, slot.payload, slot.length) == 0);
    FUZZ_CHECK(assembler->frame.kind == PacketKind(slot.type));
    FUZZ_CHECK(assembler->frame.seq8 == Seq8(slot.sequence));
}

// The phone side's cutter, packet by packet.
void RoundTrip(FuzzedDataProvider& input, FrameAssembler* assembler) {
    static FrameSlot* slot = new FrameSlot;
    bool compact = false;
    if (!TakeFrame(input, slot, &compact)) return;
    ResetAssembler(assembler);
    PacketCutter cutter;
    StartCut(&cutter, PacketFrameOf(*slot), compact);
    MessageBuffer packet;
    uint32_t chunk = 0;
    int32_t result = kAssemblePartial;
    for (uint32_t sent; (sent = NextPacket(&cutter, packet, &chunk)) != 0;) {
        FUZZ_CHECK(result == kAssemblePartial);
        result = AddPacket(assembler, packet, sent, compact);
    }
    ExpectWhole(assembler, result, *slot);
}

// The engine's image of the frame: its compact packets back to back, the
// last padded to a full one, the cutter's packets byte for byte. Each packet
// goes to the assembler as a phone of either size receives it.
void PackedRoundTrip(FuzzedDataProvider& input, FrameAssembler* assembler) {
    static FrameSlot* slot = new FrameSlot;
    static FrameImage* image = new FrameImage;
    static PackedFrame* cut = new PackedFrame[1];
    bool compact = false;
    if (!TakeFrame(input, slot, &compact)) return;
    PackImage(image, *slot);
    FUZZ_CHECK(image->length == slot->length);
    FUZZ_CHECK(image->sequence == slot->sequence && image->type == slot->type);

    const uint32_t wire = WireSize(image, compact);
    FUZZ_CHECK(PackFrame(PacketFrameOf(*slot), compact, *cut) == wire);
    FUZZ_CHECK(std::memcmp(cut[0], image->bytes, wire) == 0);

    ResetAssembler(assembler);
    int32_t result = kAssemblePartial;
    for (uint32_t at = 0; at < wire;) {
        FUZZ_CHECK(result == kAssemblePartial);
        PacketHeader header;
        FUZZ_CHECK(ParsePacketHeader(image->bytes + at, kPacketHeaderSize, &header));
        const uint32_t size = PacketWireSize(compact, header.chunkLength);
        FUZZ_CHECK(at + size <= wire);
        result = AddPacket(assembler, image->bytes + at, size, compact);
        at += size;
    }
    ExpectWhole(assembler, result, *slot);
}

void HostileStream(FuzzedDataProvider& input, FrameAssembler* assembler) {
    const bool compact = input.ConsumeBool();
    ResetAssembler(assembler);
    std::vector<uint8_t> expected;  // the chunks of the frame begun
    while (input.remaining_bytes() > 0) {
        // Reaches 8 bytes past a full packet, so oversized packets occur as well as short and
        // empty ones. Near the end of the input the packet may be shorter than size.
        const uint32_t size = input.ConsumeIntegralInRange<uint32_t>(0, kFullPacketSize + 8);
        std::vector<uint8_t> packet = input.ConsumeBytes<uint8_t>(size);
        // Sets the marker on some packets, so that reaching the checks behind it does not depend
        // on the fuzzer guessing that byte.
        if (input.ConsumeBool() && packet.size() >= kPacketHeaderSize) packet[0] = kPacketMarker;
        // The chunk length is little-endian in bytes 5 and 6: 0x34, 0x12 gives 0x1234, or 4660.
        // Packets too short for a header count as 0, which an accepted packet may not have.
        const uint32_t chunk =
            packet.size() >= kPacketHeaderSize ? (packet[5] | (packet[6] << 8)) : 0;
        const bool first = packet.size() >= kPacketHeaderSize && packet[3] == 0;
        const int32_t result = AddPacket(assembler, packet.data(),
                                         static_cast<uint32_t>(packet.size()), compact);
        FUZZ_CHECK(assembler->length <= kFramePayloadSize);
        if (result == kAssemblePartial || result == kAssembleComplete) {
            FUZZ_CHECK(chunk >= 1 && chunk <= kPacketChunkMax &&
                       packet.size() == PacketWireSize(compact, static_cast<uint16_t>(chunk)));
            // A first packet may arrive while another frame is unfinished. The assembler must then
            // start over, so the model drops the old chunks too.
            if (first) expected.clear();
            expected.insert(expected.end(), packet.begin() + kPacketHeaderSize,
                            packet.begin() + kPacketHeaderSize + chunk);
            FUZZ_CHECK(assembler->length == expected.size());
            FUZZ_CHECK(std::memcmp(assembler->image, expected.data(), expected.size()) == 0);
            if (result == kAssembleComplete) {
                // Byte 3 is the packet's index from 0 and byte 4 the count, so only the last one
                // may complete a frame: index 2 of 3.
                FUZZ_CHECK(packet[3] + 1u == packet[4]);
                expected.clear();
            }
        } else {
            FUZZ_CHECK(result == kAssembleMalformed || result == kAssembleOutOfOrder);
            // A rejected packet ends the frame begun. If the assembler carried on with the old
            // chunks, the next accepted continuation would fail the length comparison.
            expected.clear();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FrameAssembler* assembler = new FrameAssembler;
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: RoundTrip(input, assembler); break;
        case 1: PackedRoundTrip(input, assembler); break;
        default: HostileStream(input, assembler); break;
    }
    return 0;
}
