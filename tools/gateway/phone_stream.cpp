// Reading a viewing connection's byte stream.
#include "gateway/phone_stream.h"

#include <cstdio>

#include "session/phone_protocol.h"
#include "wire/byte_order.h"

namespace {

// The low byte of a code comes first on the wire, so one byte is enough to tell a reply from a
// packet before the rest has arrived. ParseCommandReply still has to accept the whole message.
bool IsReplyStart(uint8_t first) {
    return first == (kChangeChannelReplyCode & 0xFF) || first == (kSetRateReplyCode & 0xFF) ||
           first == (kGetRateReplyCode & 0xFF);
}

}  // namespace

PhoneStreamReader::PhoneStreamReader(bool compact)
    : compact_(compact), assembler_(std::make_unique<FrameAssembler>()) {
    ResetAssembler(assembler_.get());
}

// Runs onFrame inside the call, on the caller's thread, once for each frame completed by these
// bytes. The frame's data points into the assembler's image, so a handler that needs it later must
// copy it. Frames handed over before a corrupt message stay delivered.
bool PhoneStreamReader::Feed(const uint8_t* data, size_t size, const FrameHandler& onFrame,
                             std::string* error) {
    // Whole messages straight from the caller's bytes; a message cut at the
    // end of a piece waits in pending_.
    while (size > 0) {
        size_t used = 0;
        int taken = 0;
        if (!pending_.empty()) {
            const size_t before = pending_.size();
            pending_.insert(pending_.end(), data, data + size);
            taken = Take(pending_.data(), pending_.size(), &used, onFrame, error);
            if (taken < 0) return false;
            if (taken == 0) return true;
            // Take has already said that the bytes waiting alone fall short, so a message taken
            // here ends inside the new data. With 10 bytes waiting, 50 arriving and a message of
            // 24, used is 24: 14 came from data and 36 are left for the direct path below.
            const size_t fromData = used - before;
            pending_.clear();
            data += fromData;
            size -= fromData;
            continue;
        }
        taken = Take(data, size, &used, onFrame, error);
        if (taken < 0) return false;
        if (taken == 0) {
            pending_.assign(data, data + size);
            return true;
        }
        data += used;
        size -= used;
    }
    return true;
}

int PhoneStreamReader::Take(const uint8_t* data, size_t available, size_t* used,
                            const FrameHandler& onFrame, std::string* error) {
    if (available == 0) return 0;
    if (IsPacketStart(data[0])) {
        if (available < kPacketHeaderSize) return 0;
        PacketHeader header;
        if (!ParsePacketHeader(data, kPacketHeaderSize, &header)) {
            *error = "corrupt frame packet header";
            return -1;
        }
        const uint32_t wire = PacketWireSize(compact_, header.chunkLength);
        // The assembler gets whole packets only; until then nothing is consumed and the same bytes
        // are parsed again on the next call.
        if (available < wire) return 0;
        const int32_t added = AddPacket(assembler_.get(), data, wire, compact_);
        if (added == kAssembleMalformed || added == kAssembleOutOfOrder) {
            *error = added == kAssembleMalformed ? "malformed frame packet"
                                                 : "frame packet out of order";
            return -1;
        }
        *used = wire;
        if (added == kAssembleComplete) {
            const uint32_t length = assembler_->length;
            // Without this check the unsigned subtraction below would wrap: a length of 5 less the
            // 12-byte header would become a huge size.
            if (length < kFrameHeaderSize) {
                *error = "a frame shorter than its header";
                return -1;
            }
            const uint8_t* image = assembler_->image;
            onFrame(ReceivedFrame{GetU32(image, 0), GetU32(image, 8), assembler_->frame.kind,
                                  image + kFrameHeaderSize, length - kFrameHeaderSize});
        }
        return 1;
    }
    // A reply is accepted only between frames. The same byte while a frame's packets are still
    // coming falls through to the corrupt stream error.
    if (IsReplyStart(data[0]) && assembler_->nextIndex == 0) {
        if (available < kCommandReplySize) return 0;
        CommandReplyFields reply;
        if (!ParseCommandReply(data, kCommandReplySize, &reply)) {
            *error = "corrupt command reply";
            return -1;
        }
        *used = kCommandReplySize;
        return 1;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "corrupt stream (byte 0x%02x where a message begins)",
                  data[0]);
    *error = text;
    return -1;
}
