// The one reader of what a server sends a phone: bytes in, in pieces of any
// size, as they come off the socket; out come whole frames, whole replies
// (an opening reply, then command replies) or an error. A reader belongs to
// one connection and one thread; it is large (a frame image), so keep it off
// small stacks. For the tools, tests and fuzz targets, never the shipped
// library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "phone/frame_assembler.h"
#include "phone/phone_replies.h"
#include "wire/phone_messages.h"

enum class StreamEvent {
    kNeedMore,  // every byte given went in; no message is whole yet
    kFrame,     // assembler holds a whole frame
    kReply,     // message holds a whole reply of replySize bytes
    kError,     // see error
};

enum class StreamError {
    kNone,
    // The framing is lost: the reader takes no more bytes.
    kBadPacketHeader,  // the marker, then counts or a chunk length out of range
    kUnknownMessage,   // a first byte that begins neither a packet nor a reply
    // The message was taken whole; reading may go on.
    kPacketOutOfOrder,  // a missing, repeated or foreign packet dropped the frame begun
    kFrameTooLong,      // more packets than a frame image holds
    kShortFrame,        // a whole frame shorter than its 12-byte header
    kReplyInsideFrame,  // a command reply between the packets of one frame, which it drops
    kBadReply,          // a command reply whose code is none of the three
};

// True for the errors after which the stream cannot be read any more.
bool LosesFraming(StreamError error);
const char* StreamErrorText(StreamError error);

struct PhoneStreamReader {
    FrameAssembler assembler;           // the frame of the last kFrame
    PacketHeader packet;                // the last packet's header
    uint8_t message[kLoginReplySize];   // the last reply, or a message being gathered
    uint32_t have;                      // bytes of an unfinished message in message
    uint32_t replySize;                 // the last reply's size
    uint32_t openingReply;              // the size of the reply awaited first, 0: none
    CommandReplyFields command;         // the last command reply's fields
    StreamError error;                  // why ReadStream said kError
    bool compact;
    bool broken;  // the framing is lost
};

// Starts reading a viewing connection whose packets are compact or full.
void StartStreamReader(PhoneStreamReader* reader, bool compact);
// The next message is a reply of size bytes (256 after an OpenRequest, 520
// after a LoginRequest), whatever its first byte; then packets and command
// replies again.
void ExpectOpeningReply(PhoneStreamReader* reader, uint32_t size);

// Takes bytes of data up to the end of the next whole message and returns
// what it was; *used is the count taken. kNeedMore means all size bytes
// went in. Once the framing is lost, returns kError and takes nothing.
StreamEvent ReadStream(PhoneStreamReader* reader, const uint8_t* data, size_t size,
                       size_t* used);

// True while part of a message or of a frame's packets is in.
bool InsideMessage(const PhoneStreamReader& reader);
