// The phone side's stream reader fed what an untrusted server sends, cut
// into receives anywhere: whatever the cuts, it reads the same messages as
// from the stream in one piece, never takes more than it is given, and a
// frame it calls whole is one that fits a frame image.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "phone/stream_reader.h"

namespace {

struct Seen {
    StreamEvent event;
    StreamError error;
    uint32_t length;  // frame or reply bytes
    uint32_t sum;     // of those bytes, position-weighted
};

uint32_t Sum(const uint8_t* bytes, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = sum * 31 + bytes[i];
    return sum;
}

// Reads stream in receives of the sizes cuts gives, from the first byte.
std::vector<Seen> Read(PhoneStreamReader* reader, bool compact, uint32_t openingReply,
                       const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts) {
    StartStreamReader(reader, compact);
    if (openingReply > 0) ExpectOpeningReply(reader, openingReply);
    std::vector<Seen> seen;
    size_t at = 0;
    for (size_t piece = 0; at < stream.size(); ++piece) {
        const size_t size = std::min(cuts[piece % cuts.size()], stream.size() - at);
        size_t fed = 0;
        while (fed < size) {
            size_t used = 0;
            const StreamEvent event = ReadStream(reader, stream.data() + at + fed, size - fed, &used);
            FUZZ_CHECK(used <= size - fed);
            fed += used;
            if (event == StreamEvent::kNeedMore) {
                FUZZ_CHECK(fed == size);
                break;
            }
            Seen s{event, reader->error, 0, 0};
            if (event == StreamEvent::kFrame) {
                FUZZ_CHECK(reader->assembler.length >= kFrameHeaderSize &&
                           reader->assembler.length <= kFramePayloadSize);
                s.length = reader->assembler.length;
                s.sum = Sum(reader->assembler.image, s.length);
            } else if (event == StreamEvent::kReply) {
                s.length = reader->replySize;
                s.sum = Sum(reader->message, s.length);
            } else {
                FUZZ_CHECK(reader->error != StreamError::kNone);
            }
            seen.push_back(s);
            if (reader->broken) {
                size_t more = 0;
                FUZZ_CHECK(ReadStream(reader, stream.data(), stream.size(), &more) ==
                               StreamEvent::kError &&
                           more == 0);
                return seen;
            }
        }
        at += size;
    }
    return seen;
}

bool Same(const std::vector<Seen>& a, const std::vector<Seen>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].event != b[i].event || a[i].error != b[i].error || a[i].length != b[i].length ||
            a[i].sum != b[i].sum) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PhoneStreamReader* whole = new PhoneStreamReader;
    static PhoneStreamReader* cut = new PhoneStreamReader;
    FuzzedDataProvider input(data, size);
    const bool compact = input.ConsumeBool();
    static constexpr uint32_t kOpenings[] = {0, kOpenReplySize, kLoginReplySize};
    const uint32_t openingReply = kOpenings[input.ConsumeIntegralInRange<size_t>(0, 2)];
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(1, 8));
    for (size_t& c : cuts) c = input.ConsumeIntegralInRange<size_t>(1, 600);
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();
    const std::vector<Seen> inOnePiece =
        Read(whole, compact, openingReply, stream, {stream.size() + 1});
    FUZZ_CHECK(Same(Read(cut, compact, openingReply, stream, cuts), inOnePiece));
    return 0;
}
