/*
 * Follows a frame from its stored form to the wire and back. Frames with a predictable payload are
 * cut into packets, which are checked byte by byte, compared with the output of the single-call
 * packer and fed to an assembler that must rebuild the frame or refuse it. A packet has 8 header
 * bytes and up to 404 payload bytes; full mode pads it to 412, compact mode sends only the bytes
 * in use. Cutting keeps state: StartCut comes first, then NextPacket until it returns 0. The
 * assembler also keeps state between packets, so the order of the Add calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "buffering/frame_ring.h"
#include "phone/frame_assembler.h"
#include "phone/frame_packer.h"
#include "wire/byte_order.h"

namespace {

// A stored frame of length bytes: a FrameHeader, then a counting pattern.
std::unique_ptr<FrameSlot> MakeFrame(uint32_t length, uint32_t sequence, uint32_t type) {
    auto frame = std::make_unique<FrameSlot>();
    frame->sequence = sequence;
    frame->type = type;
    frame->length = length;
    // The whole payload is filled, not just length bytes, so stale bytes copied into the padding
    // of a short packet show up as nonzero.
    for (uint32_t i = 0; i < kFramePayloadSize; ++i) {
        frame->payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The three header words replace the first 12 pattern bytes and count towards length: a frame
    // of 12 bytes is a header alone.
    PutU32(frame->payload, 0, sequence);
    PutU32(frame->payload, 4, 10);
    PutU32(frame->payload, 8, type == 0 ? 36 : type);
    return frame;
}

// One packet as cut. bytes includes header and padding, chunk counts payload bytes only, so a
// full-size packet can have 412 bytes and a chunk of 1.
struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t chunk;
};

std::vector<Sent> Cut(const FrameSlot* frame, bool compact) {
    PacketCutter cutter;
    StartCut(&cutter, PacketFrameOf(*frame), compact);
    std::vector<Sent> packets;
    MessageBuffer buffer;
    // Filling the buffer with 0xEE exposes padding that the cutter leaves unwritten.
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t chunk = 0;
    while (uint32_t size = NextPacket(&cutter, buffer, &chunk)) {
        packets.push_back({std::vector<uint8_t>(buffer, buffer + size), chunk});
        // Ends the loop if the cutter never returns 0; the largest frame needs only 122 packets.
        if (packets.size() > 200) break;
    }
    return packets;
}

TEST(FramePackets, CutsFramesInBothPacketSizes) {
    struct Case {
        // 404 bytes just fit one packet and 405 spill a single byte into a second. 49152 = 121 *
        // 404 + 268, hence 122 packets with 268 bytes in the last.
        uint32_t length, packets, lastChunk;
    } cases[] = {{404, 1, 404}, {405, 2, 1}, {49152, 122, 268}, {12, 1, 12}};
    for (const Case& c : cases) {
        for (bool compact : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.length << (compact ? " compact" : " full"));
            auto frame = MakeFrame(c.length, 1000, 0);
            const std::vector<Sent> packets = Cut(frame.get(), compact);
            ASSERT_EQ(packets.size(), c.packets);
            uint32_t offset = 0;
            for (uint32_t i = 0; i < packets.size(); ++i) {
                const std::vector<uint8_t>& p = packets[i].bytes;
                const uint32_t chunk = i + 1 == c.packets ? c.lastChunk : 404;
                EXPECT_EQ(packets[i].chunk, chunk);
                ASSERT_EQ(p.size(), compact ? 8 + chunk : 412u);
                EXPECT_EQ(p[0], 127);
                EXPECT_EQ(p[1], 36);
                // The sequence is sent modulo 255, not 256: 1000 becomes 235.
                EXPECT_EQ(p[2], 1000 % 255);
                EXPECT_EQ(p[3], i);
                EXPECT_EQ(p[4], c.packets);
                EXPECT_EQ(GetU16(p.data(), 5), chunk);
                EXPECT_EQ(p[7], 0);
                EXPECT_EQ(std::memcmp(p.data() + 8, frame->payload + offset, chunk), 0);
                // Only full mode has bytes here. The second packet of the 405-byte frame carries
                // one payload byte at index 8, so indexes 9 to 411 must be zero.
                for (size_t b = 8 + chunk; b < p.size(); ++b) {
                    ASSERT_EQ(p[b], 0) << "byte " << b;
                }
                offset += chunk;
            }
            EXPECT_EQ(offset, c.length);
        }
    }
}

// One send of a packed frame puts the same bytes on the wire as one send per
// packet: padding of a short last packet included, nothing in between.
TEST(FramePackets, PackedFrameIsThePacketsBackToBack) {
    // std::make_unique does not accept an array of fixed size, so a struct wraps it to put the
    // large buffer on the heap.
    struct Packed {
        PackedFrame bytes;
    };
    auto holder = std::make_unique<Packed>();
    PackedFrame& packed = holder->bytes;
    for (uint32_t length : {12u, 404u, 405u, 49140u, 49152u}) {
        for (bool compact : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (compact ? " compact" : " full"));
            auto frame = MakeFrame(length, 254, 21);
            std::memset(packed, 0xEE, sizeof(PackedFrame));
            std::vector<uint8_t> expected;
            for (const Sent& packet : Cut(frame.get(), compact)) {
                expected.insert(expected.end(), packet.bytes.begin(), packet.bytes.end());
            }
            const uint32_t used = PackFrame(PacketFrameOf(*frame), compact, packed);
            // Must stop the test on a mismatch, because the memcmp below reads used bytes from
            // expected.
            ASSERT_EQ(used, expected.size());
            EXPECT_EQ(std::memcmp(packed, expected.data(), used), 0);
        }
    }
    auto empty = MakeFrame(0, 1, 0);
    EXPECT_EQ(PackFrame(PacketFrameOf(*empty), true, packed), 0u);
}

// Types 9, 21 and 22 keep their number as the kind, 0 becomes 36, and the other types tried become
// 37, even 36 itself. The 8-bit sequence wraps at 255: 509 = 255 + 254 gives 254, and 0xFFFFFFFF
// is a multiple of 255 and gives 0.
TEST(FramePackets, KindAndSeq8) {
    const struct {
        uint32_t type;
        uint8_t kind;
    } kinds[] = {{0, 36}, {1, 37}, {9, 9}, {21, 21}, {22, 22}, {2, 37}, {36, 37}};
    for (const auto& k : kinds) EXPECT_EQ(PacketKind(k.type), k.kind) << k.type;
    const struct {
        uint32_t sequence;
        uint8_t seq8;
    } seqs[] = {{0, 0}, {254, 254}, {255, 0}, {256, 1}, {509, 254}, {0xFFFFFFFF, 0}};
    for (const auto& s : seqs) {
        auto frame = MakeFrame(10, s.sequence, 21);
        const std::vector<Sent> packets = Cut(frame.get(), true);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].bytes[2], s.seq8) << s.sequence;
        EXPECT_EQ(packets[0].bytes[1], 21);
    }
}

TEST(FramePackets, EmptyFrameHasNoPackets) {
    auto frame = MakeFrame(0, 1, 0);
    EXPECT_TRUE(Cut(frame.get(), false).empty());
}

TEST(FramePackets, OverlongSlotLengthIsBoundedByThePayload) {
    auto frame = MakeFrame(kFramePayloadSize, 1, 0);
    // 60000 bytes would take 149 packets. The expected 122, ending in a chunk of 268, are those of
    // a full 49152-byte payload.
    frame->length = 60000;
    const std::vector<Sent> packets = Cut(frame.get(), true);
    ASSERT_EQ(packets.size(), 122u);
    EXPECT_EQ(packets.back().chunk, 268u);
}

// Each test starts with a freshly reset assembler, which then carries its state from one Add to
// the next. The compact flag given to Add must match the mode the packet was cut in.
class AssemblerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAssembler(assembler_.get()); }
    int32_t Add(const Sent& packet, bool compact) {
        return AddPacket(assembler_.get(), packet.bytes.data(),
                         static_cast<uint32_t>(packet.bytes.size()), compact);
    }
    std::unique_ptr<FrameAssembler> assembler_ = std::make_unique<FrameAssembler>();
};

// All eight frames go through the same assembler with the same sequence and kind, so completing
// one must leave it ready for a new first packet. A one-packet frame skips the inner loop and
// completes at once.
TEST_F(AssemblerTest, PutsFramesTogetherInBothSizes) {
    for (uint32_t length : {1u, 404u, 405u, 49152u}) {
        for (bool compact : {false, true}) {
            auto frame = MakeFrame(length, 77, 9);
            const std::vector<Sent> packets = Cut(frame.get(), compact);
            for (size_t i = 0; i + 1 < packets.size(); ++i) {
                ASSERT_EQ(Add(packets[i], compact), kAssemblePartial);
            }
            ASSERT_EQ(Add(packets.back(), compact), kAssembleComplete);
            ASSERT_EQ(assembler_->length, length);
            EXPECT_EQ(std::memcmp(assembler_->image, frame->payload, length), 0);
            EXPECT_EQ(assembler_->frame.kind, 9);
            EXPECT_EQ(assembler_->frame.seq8, 77);
        }
    }
}

TEST_F(AssemblerTest, RefusesMissingAndOutOfOrderPackets) {
    auto frame = MakeFrame(1300, 5, 0);  // four packets
    // 500 bytes make two packets, 404 and 96.
    auto next = MakeFrame(500, 6, 1);
    const std::vector<Sent> p = Cut(frame.get(), true);
    const std::vector<Sent> q = Cut(next.get(), true);
    ASSERT_EQ(p.size(), 4u);

    // A packet missing in the middle.
    EXPECT_EQ(Add(p[0], true), kAssemblePartial);
    EXPECT_EQ(Add(p[2], true), kAssembleOutOfOrder);
    // The frame is dropped: its remaining packets do not complete it.
    EXPECT_EQ(Add(p[3], true), kAssembleOutOfOrder);

    // The last packet missing: the next frame's first packet is refused too.
    EXPECT_EQ(Add(p[0], true), kAssemblePartial);
    EXPECT_EQ(Add(p[1], true), kAssemblePartial);
    EXPECT_EQ(Add(p[2], true), kAssemblePartial);
    // This refusal also drops the unfinished frame. q[0] itself is not kept, and p[1] below finds
    // no frame to continue.
    EXPECT_EQ(Add(q[0], true), kAssembleOutOfOrder);

    // Swapped and repeated packets.
    EXPECT_EQ(Add(p[1], true), kAssembleOutOfOrder);
    EXPECT_EQ(Add(p[0], true), kAssemblePartial);
    // The repeat drops the frame that p[0] had begun, which is why q[0] can start a new one next.
    EXPECT_EQ(Add(p[0], true), kAssembleOutOfOrder);

    // A frame that starts cleanly afterwards is taken whole.
    EXPECT_EQ(Add(q[0], true), kAssemblePartial);
    EXPECT_EQ(Add(q[1], true), kAssembleComplete);
    EXPECT_EQ(assembler_->length, 500u);
}

TEST_F(AssemblerTest, RefusesMalformedPackets) {
    auto frame = MakeFrame(100, 5, 0);
    Sent packet = Cut(frame.get(), false)[0];
    EXPECT_EQ(Add(packet, true), kAssembleMalformed);  // 412 bytes in compact mode
    Sent compact = Cut(frame.get(), true)[0];
    // The compact packet has 108 bytes, while full mode takes 412 whatever the chunk.
    EXPECT_EQ(Add(compact, false), kAssembleMalformed);
    Sent bad = compact;
    bad.bytes[0] = 0xDA;
    EXPECT_EQ(Add(bad, true), kAssembleMalformed);
    bad = compact;
    bad.bytes[3] = 1;  // index 1 of 1
    EXPECT_EQ(Add(bad, true), kAssembleMalformed);
    // 122 full chunks would overflow a frame.
    std::vector<uint8_t> full(412, 0);
    // Kind and 8-bit sequence stay 0 in every packet, so all of them belong to one frame. 122 *
    // 404 = 49288 is 136 bytes more than a frame holds, although each packet is well formed by
    // itself.
    full[0] = 127;
    full[4] = 122;
    PutU16(full.data(), 5, 404);
    int32_t result = kAssemblePartial;
    for (uint32_t i = 0; i < 122 && result == kAssemblePartial; ++i) {
        full[3] = static_cast<uint8_t>(i);
        result = AddPacket(assembler_.get(), full.data(), 412, false);
    }
    EXPECT_EQ(result, kAssembleMalformed);
    // A refused packet must not block the assembler: the next good frame is taken whole.
    EXPECT_EQ(Add(compact, true), kAssembleComplete);
}

}  // namespace
