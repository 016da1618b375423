// Reading a viewing connection's frames into a tile.
#include "gateway/source/frame_stream.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "phone/stream_reader.h"
#include "wire/frame_types.h"

namespace {

// Turns the bytes of a started viewing connection into frames of one tile. StreamFrames receives a
// batch and Feed runs it through the reader, which keeps an unfinished message between calls, so a
// frame may span several receives. The loop ends with a reason as text: the stop flag, the owner's
// check, the frame limit, a closed or failed connection, or a corrupt stream.
constexpr size_t kReceiveBuffer = 1 << 16;

// Hands every whole frame of the bytes but the side frames to the tile,
// stepping over command replies; false, with the reason, once the stream is
// corrupt and the connection of no further use.
bool Feed(PhoneStreamReader* reader, const uint8_t* data, size_t size, TileHub* hub, int tile,
          uint64_t source, bool* delivered, std::string* error) {
    // One receive may hold several messages; used tells how far the reader got, and the rest goes
    // round again.
    while (size > 0) {
        size_t used = 0;
        const StreamEvent event = ReadStream(reader, data, size, &used);
        data += used;
        size -= used;
        if (event == StreamEvent::kError) {
            *error = StreamErrorText(reader->error);
            return false;
        }
        const FrameAssembler& frame = reader->assembler;
        if (event == StreamEvent::kFrame && !IsSideKind(frame.frame.kind)) {
            // The tile gets the bytes behind the frame header, so the length shrinks by the same
            // amount.
            hub->Frame(tile, source, frame.image + kFrameHeaderSize,
                       frame.length - kFrameHeaderSize);
            *delivered = true;
        }
    }
    return true;
}

}  // namespace

void PauseUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>* stop) {
    const auto end = Clock::now() + d;
    while (!*stop && Clock::now() < end) {
        // Sleeps in slices to notice the flag: 600 ms goes as 250, 250 and 100.
        std::this_thread::sleep_for(std::min<Clock::duration>(kSourcePoll, end - Clock::now()));
    }
}

std::string StreamFrames(Connection* connection, bool compact, TileHub* hub, int tile,
                         uint64_t source, std::chrono::milliseconds frameLimit,
                         const std::atomic<bool>* stop, const StreamCheck& check) {
    auto reader = std::make_unique<PhoneStreamReader>();
    StartStreamReader(reader.get(), compact);
    std::vector<uint8_t> buffer(kReceiveBuffer);
    auto lastFrame = Clock::now();
    auto nextCheck = lastFrame;
    const std::string limitText =
        "no whole frame from the recorder for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(frameLimit).count()) + " s";
    while (!*stop) {
        const auto now = Clock::now();
        if (now >= nextCheck) {
            nextCheck = now + kSourcePoll;
            std::string why = check ? check() : std::string();
            if (!why.empty()) return why;
        }
        if (now - lastFrame > frameLimit) return limitText;
        // Wakes at the nearer of the next poll and the frame limit: with 100 ms left of the limit
        // it waits 100 ms, not 250.
        const int got = connection->Receive(buffer.data(), buffer.size(),
                                            std::min(now + kSourcePoll, lastFrame + frameLimit));
        if (got == Connection::kTimedOut) continue;
        if (got == Connection::kClosed) {
            return InsideMessage(*reader) ? "the recorder closed the stream in the middle of a frame"
                                          : "the recorder closed the stream";
        }
        if (got < 0) return std::string("receive failed: ") + std::strerror(errno);
        std::string error;
        bool delivered = false;
        if (!Feed(reader.get(), buffer.data(), static_cast<size_t>(got), hub, tile, source,
                  &delivered, &error)) {
            return error;
        }
        // Side frames and command replies do not count, so a connection that brings nothing else
        // still runs into frameLimit.
        if (delivered) lastFrame = Clock::now();
    }
    return "stopped";
}
