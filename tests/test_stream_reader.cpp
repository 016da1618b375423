// The phone side's stream reader over byte streams that the server's own
// packet and reply code lays out: the same messages however the bytes are
// cut into receives, and each broken stream's error.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "buffering/frame_ring.h"
#include "engine/stream_commands.h"
#include "opening/phone_protocol.h"
#include "phone/frame_packer.h"
#include "phone/stream_reader.h"
#include "wire/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The image of a frame of length bytes (FrameHeader included): a pattern
// that differs with the sequence, so that frames cannot be mistaken.
Bytes Image(uint32_t length, uint32_t sequence) {
    Bytes image(length);
    for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(i * 7 + sequence);
    if (length >= kFrameHeaderSize) PutU32(image.data(), 0, sequence);
    return image;
}

// The frame's packets as the server puts them on the wire.
Bytes Packed(const Bytes& image, uint32_t sequence, uint32_t type, bool compact) {
    auto slot = std::make_unique<FrameSlot>();
    slot->sequence = sequence;
    slot->type = type;
    slot->length = static_cast<uint32_t>(image.size());
    std::memcpy(slot->payload, image.data(), image.size());
    Bytes packed(kPackedFrameSize);
    packed.resize(PackFrame(PacketFrameOf(*slot), compact, *reinterpret_cast<PackedFrame*>(packed.data())));
    return packed;
}

Bytes CommandReply(uint32_t code, int32_t channel, uint32_t rate) {
    MessageBuffer reply;
    const uint32_t size = BuildCommandReply(reply, code, channel, rate);
    return Bytes(reply, reply + size);
}

void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

// One message as a test compares it.
struct Seen {
    StreamEvent event;
    StreamError error;
    Bytes bytes;  // the frame image or the reply
    uint8_t kind;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
    *out << "{event " << static_cast<int>(s.event) << " error " << static_cast<int>(s.error)
         << " bytes " << s.bytes.size() << " kind " << static_cast<int>(s.kind) << "}";
}

// Feeds stream in receives of the sizes pieces gives (the last one
// repeated), and lists what came out.
std::vector<Seen> Read(const Bytes& stream, bool compact, const std::vector<size_t>& pieces,
                       uint32_t openingReply = 0) {
    auto reader = std::make_unique<PhoneStreamReader>();
    StartStreamReader(reader.get(), compact);
    if (openingReply > 0) ExpectOpeningReply(reader.get(), openingReply);
    std::vector<Seen> seen;
    size_t at = 0;
    for (size_t piece = 0; at < stream.size(); ++piece) {
        const size_t cut = std::min(pieces[std::min(piece, pieces.size() - 1)], stream.size() - at);
        size_t fed = 0;
        while (fed < cut) {
            size_t used = 0;
            const StreamEvent event = ReadStream(reader.get(), stream.data() + at + fed, cut - fed,
                                                 &used);
            fed += used;
            if (event == StreamEvent::kNeedMore) {
                EXPECT_EQ(fed, cut);
                break;
            }
            Seen s{event, reader->error, {}, 0};
            if (event == StreamEvent::kFrame) {
                s.bytes.assign(reader->assembler.image,
                               reader->assembler.image + reader->assembler.length);
                s.kind = reader->assembler.frame.kind;
            } else if (event == StreamEvent::kReply) {
                s.bytes.assign(reader->message, reader->message + reader->replySize);
            }
            seen.push_back(s);
            if (event == StreamEvent::kError && reader->broken) {
                EXPECT_EQ(ReadStream(reader.get(), stream.data(), stream.size(), &used),
                          StreamEvent::kError);
                EXPECT_EQ(used, 0u) << "a broken reader takes nothing more";
                return seen;
            }
        }
        at += cut;
    }
    EXPECT_FALSE(InsideMessage(*reader)) << "the stream ended on a message's end";
    return seen;
}

Seen Frame(const Bytes& image, uint8_t kind) {
    return {StreamEvent::kFrame, StreamError::kNone, image, kind};
}
Seen Reply(const Bytes& reply) { return {StreamEvent::kReply, StreamError::kNone, reply, 0}; }
Seen Error(StreamError error) { return {StreamEvent::kError, error, {}, 0}; }

// Every way of cutting the stream into receives reads the same messages:
// one receive, a byte at a time, a packet header split, and random cuts.
std::vector<std::vector<size_t>> Cuts(size_t size) {
    std::vector<std::vector<size_t>> cuts = {{size}, {1}, {3, 5, 7}, {411, 413}, {8, 1}};
    std::mt19937 pick(7);
    for (int i = 0; i < 4; ++i) {
        std::vector<size_t> random;
        for (int j = 0; j < 64; ++j) random.push_back(1 + pick() % 900);
        cuts.push_back(random);
    }
    return cuts;
}

TEST(StreamReader, ReadsFramesAndRepliesHoweverTheBytesAreCut) {
    for (bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        // Frames of one packet, exactly one, one byte over, many, and the
        // largest; replies before, between and after them.
        const Bytes a = Image(12, 1), b = Image(404, 2), c = Image(405, 3), d = Image(3000, 4),
                    e = Image(kFramePayloadSize, 5);
        const Bytes setRate = CommandReply(kSetRateReplyCode, 2, 0);
        const Bytes getRate = CommandReply(kGetRateReplyCode, 2, 384);
        Bytes stream;
        Append(&stream, getRate);
        Append(&stream, Packed(a, 1, MOBILE_FRAME_KEY, compact));
        Append(&stream, Packed(b, 2, MOBILE_FRAME_DELTA, compact));
        Append(&stream, setRate);
        Append(&stream, Packed(c, 3, MOBILE_FRAME_SIDE21, compact));
        Append(&stream, Packed(d, 4, MOBILE_FRAME_START, compact));
        Append(&stream, Packed(e, 5, MOBILE_FRAME_DELTA, compact));
        Append(&stream, getRate);
        const std::vector<Seen> expected = {
            Reply(getRate),           Frame(a, kKindKey),        Frame(b, kKindOther),
            Reply(setRate),           Frame(c, kKindSide21),     Frame(d, kKindStart9),
            Frame(e, kKindOther),     Reply(getRate)};
        for (const std::vector<size_t>& cut : Cuts(stream.size())) {
            SCOPED_TRACE(testing::Message() << "first receive " << cut[0]);
            EXPECT_EQ(Read(stream, compact, cut), expected);
        }
    }
}

TEST(StreamReader, TheOpeningReplyComesFirstWhateverItsFirstByte) {
    // A login reply starts with 168, an open reply with 4097's low byte 1:
    // neither begins a stream message, but the reply awaited is read whole.
    for (uint32_t size : {kOpenReplySize, kLoginReplySize}) {
        SCOPED_TRACE(size);
        Bytes reply(size, 0);
        reply[0] = size == kLoginReplySize ? 168 : 1;
        reply[size - 1] = 0x7F;
        const Bytes image = Image(900, 9);
        Bytes stream = reply;
        Append(&stream, Packed(image, 9, MOBILE_FRAME_KEY, true));
        for (const std::vector<size_t>& cut : Cuts(stream.size())) {
            EXPECT_EQ(Read(stream, true, cut, size),
                      (std::vector<Seen>{Reply(reply), Frame(image, kKindKey)}));
        }
    }
}

// A packet header at the front of bytes, as the server would write it.
Bytes Packet(uint8_t index, uint8_t count, uint16_t chunk, bool compact, uint8_t seq8 = 1) {
    Bytes packet(PacketWireSize(compact, chunk), 0);
    packet[kMarkerOffset] = kPacketMarker;
    packet[kKindOffset] = kKindOther;
    packet[kSeq8Offset] = seq8;
    packet[kIndexOffset] = index;
    packet[kCountOffset] = count;
    PutU16(packet.data(), kChunkLengthOffset, chunk);
    return packet;
}

Bytes Header(uint8_t index, uint8_t count, uint16_t chunk) {
    const Bytes packet = Packet(index, count, chunk, false);
    return Bytes(packet.begin(), packet.begin() + kPacketHeaderSize);
}

TEST(StreamReader, NamesWhatBreaksAStreamAndGoesOnWhereItCan) {
    const Bytes good = Image(2000, 6);
    const Bytes goodPackets = Packed(good, 6, MOBILE_FRAME_DELTA, true);
    Bytes badCode = CommandReply(kSetRateReplyCode, 0, 0);
    PutU32(badCode.data(), 0, kSetRateReplyCode + 0x100);  // same first byte
    Bytes tooLong;  // 122 packets of 404 bytes: 136 more than a frame holds
    for (uint8_t i = 0; i < kMaxFramePackets; ++i) Append(&tooLong, Packet(i, 122, 404, true));
    Bytes replyInside = Packet(0, 2, 404, true);
    Append(&replyInside, CommandReply(kGetRateReplyCode, 0, 0));

    const struct {
        const char* what;
        Bytes head;
        StreamError error;
    } cases[] = {
        // A lost framing is told from the bytes that show it, a header's
        // eight or a first byte.
        {"a first byte of neither kind", Bytes(1, 0x55), StreamError::kUnknownMessage},
        {"a packet count of 0", Header(0, 0, 10), StreamError::kBadPacketHeader},
        {"a packet index past the count", Header(3, 2, 10), StreamError::kBadPacketHeader},
        {"a chunk over 404 bytes", Header(0, 1, 405), StreamError::kBadPacketHeader},
        {"a frame that starts at packet 1", Packet(1, 2, 404, true),
         StreamError::kPacketOutOfOrder},
        {"a short chunk before the last", Packet(0, 2, 100, true),
         StreamError::kPacketOutOfOrder},
        {"a frame too long for an image", tooLong, StreamError::kFrameTooLong},
        {"a frame shorter than its header", Packet(0, 1, 11, true), StreamError::kShortFrame},
        {"a reply between a frame's packets", replyInside, StreamError::kReplyInsideFrame},
        {"a reply code none of the three", badCode, StreamError::kBadReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream = c.head;
        Append(&stream, goodPackets);
        std::vector<Seen> expected = {Error(c.error)};
        if (!LosesFraming(c.error)) expected.push_back(Frame(good, kKindOther));
        for (const std::vector<size_t>& cut : Cuts(stream.size())) {
            EXPECT_EQ(Read(stream, true, cut), expected) << "first receive " << cut[0];
            // Told as soon as its last byte is in, with nothing behind.
            EXPECT_EQ(Read(c.head, true, cut), std::vector<Seen>{Error(c.error)})
                << "alone, first receive " << cut[0];
        }
        EXPECT_STRNE(StreamErrorText(c.error), StreamErrorText(StreamError::kNone));
    }
}

TEST(StreamReader, KnowsWhenItIsInsideAMessage) {
    auto reader = std::make_unique<PhoneStreamReader>();
    StartStreamReader(reader.get(), false);
    const Bytes packets = Packed(Image(1000, 3), 3, MOBILE_FRAME_KEY, false);
    ASSERT_EQ(packets.size(), 3 * kFullPacketSize);
    size_t used = 0;
    // Within the first packet, then between two packets of the frame.
    for (size_t upTo : {size_t{5}, size_t{kFullPacketSize}, size_t{kFullPacketSize + 200}}) {
        StartStreamReader(reader.get(), false);
        EXPECT_FALSE(InsideMessage(*reader));
        EXPECT_EQ(ReadStream(reader.get(), packets.data(), upTo, &used), StreamEvent::kNeedMore);
        EXPECT_EQ(used, upTo);
        EXPECT_TRUE(InsideMessage(*reader)) << upTo;
    }
    const size_t fed = used;
    EXPECT_EQ(ReadStream(reader.get(), packets.data() + fed, packets.size() - fed, &used),
              StreamEvent::kFrame);
    EXPECT_FALSE(InsideMessage(*reader));
}

}  // namespace
