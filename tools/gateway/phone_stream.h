// Frames out of the bytes of a started viewing connection: frame packets put
// together with the library's own assembler, command replies stepped over.
// Bytes go in as they arrive, in pieces of any size. One reader per
// connection, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/frame_packets.h"

struct ReceivedFrame {
    uint32_t sequence;
    uint32_t typeCode;  // as the frame header codes it: 36 key, 37 other
    uint8_t kind;
    const uint8_t* data;  // the host's encoded frame behind the 12-byte header
    size_t size;
};

class PhoneStreamReader {
public:
    explicit PhoneStreamReader(bool compact);

    using FrameHandler = std::function<void(const ReceivedFrame&)>;
    // False, with the reason, once the stream is corrupt; the connection is
    // then of no further use.
    bool Feed(const uint8_t* data, size_t size, const FrameHandler& onFrame, std::string* error);
    // True while a frame's packets have begun and not ended.
    bool InsideFrame() const { return assembler_->nextIndex > 0 || !pending_.empty(); }

private:
    // 1: a message was taken (*used bytes); 0: more bytes needed; -1: corrupt.
    int Take(const uint8_t* data, size_t available, size_t* used, const FrameHandler& onFrame,
             std::string* error);

    bool compact_;
    std::unique_ptr<FrameAssembler> assembler_;
    std::vector<uint8_t> pending_;
};
