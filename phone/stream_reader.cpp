// Reading a phone's byte stream message by message.
#include "phone/stream_reader.h"

#include <algorithm>
#include <cstring>

namespace {

StreamEvent Fail(PhoneStreamReader* r, StreamError error) {
    r->error = error;
    if (LosesFraming(error)) {
        r->broken = true;
        r->have = 0;
        ResetAssembler(&r->assembler);
    }
    return StreamEvent::kError;
}

// The size of the message that begins with the count bytes at head: 0 while
// more bytes are needed to tell, -1 when no message begins so.
int64_t MessageSize(PhoneStreamReader* r, const uint8_t* head, size_t count) {
    if (count == 0) return 0;
    if (r->openingReply > 0) return r->openingReply;
    if (IsPacketStart(head[0])) {
        if (count < kPacketHeaderSize) return 0;
        if (!ParsePacketHeader(head, kPacketHeaderSize, &r->packet)) {
            Fail(r, StreamError::kBadPacketHeader);
            return -1;
        }
        return PacketWireSize(r->compact, r->packet.chunkLength);
    }
    if (IsCommandReplyStart(head[0])) return kCommandReplySize;
    Fail(r, StreamError::kUnknownMessage);
    return -1;
}

// A whole message of size bytes at bytes; kNeedMore when it was a packet
// that leaves its frame unfinished.
StreamEvent TakeMessage(PhoneStreamReader* r, const uint8_t* bytes, uint32_t size) {
    if (r->openingReply > 0) {
        r->openingReply = 0;
        if (bytes != r->message) std::memcpy(r->message, bytes, size);
        r->replySize = size;
        return StreamEvent::kReply;
    }
    if (IsPacketStart(bytes[0])) {
        switch (AddPacket(&r->assembler, bytes, size, r->compact)) {
            case kAssemblePartial: return StreamEvent::kNeedMore;
            case kAssembleComplete:
                if (r->assembler.length < kFrameHeaderSize) {
                    return Fail(r, StreamError::kShortFrame);
                }
                return StreamEvent::kFrame;
            case kAssembleOutOfOrder: return Fail(r, StreamError::kPacketOutOfOrder);
            default: return Fail(r, StreamError::kFrameTooLong);
        }
    }
    if (bytes != r->message) std::memcpy(r->message, bytes, size);
    r->replySize = size;
    if (r->assembler.nextIndex > 0) {
        // The frame begun cannot be whole any more; the next one can.
        ResetAssembler(&r->assembler);
        return Fail(r, StreamError::kReplyInsideFrame);
    }
    if (!ParseCommandReply(r->message, size, &r->command)) return Fail(r, StreamError::kBadReply);
    return StreamEvent::kReply;
}

}  // namespace

bool LosesFraming(StreamError error) {
    return error == StreamError::kBadPacketHeader || error == StreamError::kUnknownMessage;
}

const char* StreamErrorText(StreamError error) {
    switch (error) {
        case StreamError::kNone: return "no error";
        case StreamError::kBadPacketHeader: return "corrupt frame packet header";
        case StreamError::kUnknownMessage: return "corrupt message from the server";
        case StreamError::kPacketOutOfOrder: return "frame packet out of order";
        case StreamError::kFrameTooLong: return "frame packets beyond a frame's size";
        case StreamError::kShortFrame: return "a frame shorter than its 12-byte header";
        case StreamError::kReplyInsideFrame: return "a command reply inside the packets of a frame";
        case StreamError::kBadReply: return "corrupt command reply";
    }
    return "unknown error";
}

void StartStreamReader(PhoneStreamReader* reader, bool compact) {
    ResetAssembler(&reader->assembler);
    reader->packet = PacketHeader{};
    reader->have = 0;
    reader->replySize = 0;
    reader->openingReply = 0;
    reader->command = CommandReplyFields{};
    reader->error = StreamError::kNone;
    reader->compact = compact;
    reader->broken = false;
}

void ExpectOpeningReply(PhoneStreamReader* reader, uint32_t size) {
    reader->openingReply = std::min<uint32_t>(size, sizeof(reader->message));
}

StreamEvent ReadStream(PhoneStreamReader* r, const uint8_t* data, size_t size, size_t* used) {
    *used = 0;
    if (r->broken) return StreamEvent::kError;
    r->error = StreamError::kNone;
    while (*used < size) {
        const uint8_t* at = data + *used;
        const size_t left = size - *used;
        if (r->have == 0) {
            // A whole message in data is read where it lies.
            const int64_t whole = MessageSize(r, at, std::min<size_t>(left, kPacketHeaderSize));
            if (whole < 0) return StreamEvent::kError;
            if (whole > 0 && left >= static_cast<size_t>(whole)) {
                *used += static_cast<size_t>(whole);
                const StreamEvent event = TakeMessage(r, at, static_cast<uint32_t>(whole));
                if (event != StreamEvent::kNeedMore) return event;
                continue;
            }
        }
        // Otherwise it is gathered in message: up to the packet header while
        // its size is unknown, then up to its end.
        const int64_t known = MessageSize(r, r->message, r->have);
        if (known < 0) return StreamEvent::kError;
        const uint32_t target = known > 0 ? static_cast<uint32_t>(known)
                                : r->have == 0 ? 1u
                                               : kPacketHeaderSize;
        const size_t take = std::min<size_t>(left, target - r->have);
        std::memcpy(r->message + r->have, at, take);
        r->have += static_cast<uint32_t>(take);
        *used += take;
        // The bytes just taken may tell the size, or that no message begins so.
        const int64_t whole = MessageSize(r, r->message, r->have);
        if (whole < 0) return StreamEvent::kError;
        if (whole > 0 && r->have == whole) {
            r->have = 0;
            const StreamEvent event = TakeMessage(r, r->message, static_cast<uint32_t>(whole));
            if (event != StreamEvent::kNeedMore) return event;
        }
    }
    return StreamEvent::kNeedMore;
}

bool InsideMessage(const PhoneStreamReader& reader) {
    return reader.have > 0 || reader.assembler.nextIndex > 0;
}
