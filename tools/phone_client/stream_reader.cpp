// Reading a viewing connection.
#include "phone_client/stream_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/frame_stamp.h"
#include "phone/phone_requests.h"
#include "wire/byte_order.h"
#include "wire/frame_types.h"

namespace {

// Runs a viewing connection as one loop on the caller's thread: status lines and due commands
// first, then either one event parsed from the bytes already received or a new receive. Parsed
// frames update the counters and go on to the recording and the decoder, while replies are
// printed. Each Run restarts the reader and the per-connection flags, but totals, the command step
// and the read budget carry over from one connection to the next. Start belongs before the first
// Run, and Finish after the last, since it drains the decoder. Signal handlers reach the loop only
// through two process-wide flags.
constexpr auto kSilenceLimit = std::chrono::seconds(10);
constexpr size_t kReceiveBuffer = 1 << 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::atomic<bool> snapshotRequested{false};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

StreamWatcher::StreamWatcher(const WatchOptions& options, Clock::time_point deadline)
    : options_(options),
      deadline_(deadline),
      started_(Clock::now()),
      reader_(std::make_unique<PhoneStreamReader>()) {
    StartStreamReader(reader_.get(), true);
    // Counted from construction, so status lines also appear before a first frame has come.
    nextStatus_ = started_ + std::chrono::seconds(1);
}

bool StreamWatcher::Start(std::string* error) {
    if (!decoder_.ok()) {
        *error = "libavcodec has no H.264 decoder";
        return false;
    }
    return options_.out.empty() || writer_.Open(options_.out, error);
}

StreamWatcher::Outcome StreamWatcher::Run(Connection* connection, int channel, bool compact,
                                          Clock::time_point connectedAt, std::string* error) {
    channel_ = channel;
    connectedAt_ = connectedAt;
    // Also keeps the new connection's first sequence number from being compared with the old
    // connection's last one, and holds commands back until a frame has come on this connection.
    haveFirstFrame_ = false;
    changeAnswered_ = false;
    StartStreamReader(reader_.get(), compact);
    std::vector<uint8_t> buffer(kReceiveBuffer);
    size_t begin = 0, end = 0;
    auto lastData = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        Housekeeping(connection, now);
        // Tested on every pass, so a backlog of buffered messages cannot delay the end; what is
        // still unparsed is dropped.
        if (now >= deadline_ || stopRequested) return kDeadline;
        // One receive can carry several messages. ReadStream reports one event at a time and how
        // many bytes it used, so the rest waits here for the next pass and nothing is received
        // until the buffer is used up.
        if (begin < end) {
            size_t used = 0;
            const StreamEvent event =
                ReadStream(reader_.get(), buffer.data() + begin, end - begin, &used);
            begin += used;
            if (!TakeEvent(event, error)) return kFailed;
            continue;
        }
        begin = end = 0;
        // Waking for the next status line keeps the once-a-second output going on a silent
        // connection, and bounds how long a stop request can go unnoticed.
        const auto wake = std::min(deadline_, nextStatus_);
        size_t ask = buffer.size();
        if (options_.readRate > 0) {
            ask = std::min(ask, ReadBudget(wake));
            // ReadBudget has already slept; going round again lets the status line and the
            // deadline be served before it is asked once more.
            if (ask == 0) continue;
        }
        const int got = connection->Receive(buffer.data(), ask, wake);
        if (got == Connection::kTimedOut) {
            // Receive gives up at every wake, about once a second, so a single timeout means
            // little. Only the time since the last bytes counts, and any bytes restart it, not
            // just whole frames.
            if (Clock::now() - lastData > kSilenceLimit) {
                *error = "nothing from the server for 10 s";
                return kFailed;
            }
            continue;
        }
        if (got == Connection::kClosed) {
            // After a ChangeChannel reply the server's close is the expected end, so it is an
            // outcome of its own and leaves error unset.
            if (changeAnswered_) return kChannelChanged;
            *error = InsideMessage(*reader_)
                         ? "the server closed the connection in the middle of a frame"
                         : "the server closed the connection";
            return kFailed;
        }
        if (got < 0) {
            *error = std::string("receive failed: ") + std::strerror(errno);
            return kFailed;
        }
        end = static_cast<size_t>(got);
        lastData = Clock::now();
        // Charges what came, not what was asked for, so a short receive leaves the remainder to
        // spend.
        if (options_.readRate > 0) readBudget_ -= got;
    }
}

// A steady reader: the budget fills at the read rate and holds at most a
// twentieth of a second of it, which the next receive may take.
size_t StreamWatcher::ReadBudget(Clock::time_point wake) {
    const auto now = Clock::now();
    const double rate = options_.readRate;
    // At 100000 bytes a second a piece is 5000 bytes. The floor of 1 matters below 20 bytes a
    // second, where a smaller piece would be cut to 0 by the cast and read as "wait".
    const double piece = std::max(1.0, rate / 20);
    // A zero time point means never filled: the first call then starts from an empty budget
    // instead of a full piece.
    if (budgetAt_ == Clock::time_point{}) budgetAt_ = now;
    readBudget_ = std::min(piece, readBudget_ + rate * Seconds(now - budgetAt_));
    budgetAt_ = now;
    if (readBudget_ >= piece) return static_cast<size_t>(readBudget_);
    // With a piece of 5000, 2000 in hand and a rate of 100000, the missing 3000 bytes take 30 ms.
    const auto ready = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((piece - readBudget_) / rate));
    std::this_thread::sleep_until(std::min(ready, wake));
    return 0;
}

// False, with the reason, when the stream cannot go on.
bool StreamWatcher::TakeEvent(StreamEvent event, std::string* error) {
    const PhoneStreamReader& reader = *reader_;
    switch (event) {
        case StreamEvent::kNeedMore: return true;
        case StreamEvent::kFrame: return TakeFrame(error);
        case StreamEvent::kReply: {
            const CommandReplyFields& reply = reader.command;
            if (reply.code == kGetRateReplyCode) {
                std::printf("GetRate reply: channel %d rate %u\n", reply.channel, reply.rate);
            } else if (reply.code == kSetRateReplyCode) {
                std::printf("SetRate reply: channel %d\n", reply.channel);
            } else {
                std::printf("ChangeChannel reply: channel %d\n", reply.channel);
                // Only noted here: frames may still follow the reply, and Run goes on reading
                // until the server closes.
                changeAnswered_ = true;
            }
            std::fflush(stdout);
            return true;
        }
        // The one event that leaves the switch; the reason is put together below from what the
        // reader kept.
        case StreamEvent::kError: break;
    }
    *error = StreamErrorText(reader.error);
    if (reader.error == StreamError::kPacketOutOfOrder) {
        *error += " (index " + std::to_string(reader.packet.packetIndex) + " of " +
                  std::to_string(reader.packet.packetCount) + ")";
    } else if (reader.error == StreamError::kUnknownMessage) {
        char text[32];
        std::snprintf(text, sizeof(text), " (first byte 0x%02x)", reader.message[0]);
        *error += text;
    }
    return false;
}

// Handles one assembled frame: a header with the sequence number at byte 0 and the stream rate at
// byte 4, then the payload. Side frames share the sequence and the byte count, so they must pass
// the gap check, but they are neither recorded nor decoded.
bool StreamWatcher::TakeFrame(std::string* error) {
    const FrameAssembler& frame = reader_->assembler;
    const uint8_t* image = frame.image;
    const uint32_t length = frame.length;
    const uint32_t sequence = GetU32(image, 0);
    streamRate_ = GetU32(image, 4);
    const auto now = Clock::now();
    if (!haveFirstFrame_) {
        haveFirstFrame_ = true;
        firstFrameAt_ = now;
        // Set once per watch, so later connections do not replace the first one's figure.
        if (firstFrameMs_ < 0) {
            firstFrameMs_ = std::chrono::duration<double, std::milli>(now - connectedAt_).count();
        }
    } else if (sequence != lastSequence_ + 1) {
        // From 10 to 14 adds 3 missing frames; a repeated or backward number adds 1. The 32-bit
        // sum wraps, so 0 after 0xFFFFFFFF is no gap.
        gaps_ += sequence > lastSequence_ + 1 ? sequence - lastSequence_ - 1 : 1;
    }
    lastSequence_ = sequence;
    bytes_ += length;
    if (IsSideKind(frame.frame.kind)) {
        ++sideFrames_;
        return true;
    }
    ++frames_;
    const uint8_t* data = image + kFrameHeaderSize;
    const size_t size = length - kFrameHeaderSize;
    uint64_t stamp = 0;
    if (ReadFrameStamp(data, size, &stamp)) newestStamp_ = std::max(newestStamp_, stamp);
    if (!writer_.Write(data, size)) {
        *error = "cannot write " + options_.out;
        return false;
    }
    // The result is left aside on purpose: a refused unit shows up in errors(), while a failed
    // write ends the watch.
    decoder_.Decode(data, size);
    return true;
}

void StreamWatcher::RequestSnapshot() { snapshotRequested = true; }
void StreamWatcher::RequestStop() { stopRequested = true; }

void StreamWatcher::Housekeeping(Connection* connection, Clock::time_point now) {
    // Reading and clearing in one step keeps a request that arrives during the save for the next
    // pass.
    if (snapshotRequested.exchange(false) && !options_.snapshot.empty()) {
        std::string error;
        if (decoder_.SavePng(options_.snapshot, &error)) {
            std::printf("snapshot %dx%d to %s\n", decoder_.width(), decoder_.height(),
                        options_.snapshot.c_str());
        } else {
            std::fprintf(stderr, "phone_client: %s\n", error.c_str());
        }
    }
    if (now >= nextStatus_) {
        PrintStatus(now);
        nextStatus_ += std::chrono::seconds(1);
        // After a stall, skips the missed lines instead of printing them in a burst: due at 5.0
        // and now 8.3 gives 9.3, while due at 5.0 and now 5.02 keeps to 6.0.
        if (nextStatus_ <= now) nextStatus_ = now + std::chrono::seconds(1);
    }
    if (!haveFirstFrame_) return;
    // The commands go out one by one, half a second apart, so each one has
    // a receive of its own at the server.
    const double since = Seconds(now - firstFrameAt_);
    std::string error;
    // A step that was not asked for is passed over in the same call; a sent command ends the call.
    for (;;) {
        CommandBuffer command;
        if (commandStep_ == 0 && since >= options_.commandAt) {
            if (options_.setRate >= 0) {
                BuildStreamCommand(command, kSetRateCode, channel_, options_.setRate);
                std::printf("sending SetRate channel %d rate %d\n", channel_, options_.setRate);
            }
        } else if (commandStep_ == 1 && since >= options_.commandAt + 0.5) {
            if (options_.getRate) {
                BuildStreamCommand(command, kGetRateCode, channel_, 0);
                std::printf("sending GetRate channel %d\n", channel_);
            }
        } else if (commandStep_ == 2 && since >= options_.commandAt + 1.0) {
            if (options_.changeChannel >= 0) {
                BuildStreamCommand(command, kChangeChannelCode, 0, options_.changeChannel);
                std::printf("sending ChangeChannel %d\n", options_.changeChannel);
            }
        } else {
            return;
        }
        const bool wanted = (commandStep_ == 0 && options_.setRate >= 0) ||
                            (commandStep_ == 1 && options_.getRate) ||
                            (commandStep_ == 2 && options_.changeChannel >= 0);
        // Advanced before the send, so a failed command is reported but not repeated.
        ++commandStep_;
        if (wanted) {
            std::fflush(stdout);
            if (!connection->Send(command, sizeof(command), &error)) {
                std::fprintf(stderr, "phone_client: %s\n", error.c_str());
            }
            return;
        }
    }
}

// The subtraction is signed, so a stamp ahead of this clock gives a negative age, not a huge one.
// The worst is taken only over the moments this is called, the status lines and the end.
int64_t StreamWatcher::BehindMs() {
    const int64_t behind =
        (static_cast<int64_t>(WallMicros()) - static_cast<int64_t>(newestStamp_)) / 1000;
    behindMax_ = std::max(behindMax_, behind);
    return behind;
}

void StreamWatcher::PrintStatus(Clock::time_point now) {
    const uint64_t frames = frames_ + sideFrames_;
    // The fps and kbit/s figures are differences since the previous line, not divided by the time
    // between, so they read as rates only while lines come a second apart. 250000 new bytes print
    // as 2000.
    std::printf("[%.0f s] ch%d frames %llu %llu fps %llu kbit/s gaps %llu rate %u first frame %s",
                Seconds(now - started_), channel_, static_cast<unsigned long long>(frames_),
                static_cast<unsigned long long>(frames - framesAtStatus_),
                static_cast<unsigned long long>((bytes_ - bytesAtStatus_) * 8 / 1000),
                static_cast<unsigned long long>(gaps_), streamRate_,
                firstFrameMs_ < 0
                    ? "-"
                    : (std::to_string(static_cast<int>(firstFrameMs_)) + " ms").c_str());
    std::printf(" decoded %llu errors %llu", static_cast<unsigned long long>(decoder_.pictures()),
                static_cast<unsigned long long>(decoder_.errors()));
    if (newestStamp_ > 0) std::printf(" behind %lld ms", static_cast<long long>(BehindMs()));
    std::printf("\n");
    std::fflush(stdout);
    framesAtStatus_ = frames;
    bytesAtStatus_ = bytes_;
}

bool StreamWatcher::Finish(std::string* error) {
    // Comes first so that pictures still held back are in the counts, the size and the final
    // snapshot.
    decoder_.Flush();
    const double elapsed = Seconds(Clock::now() - started_);
    std::printf(
        "summary: frames %llu side %llu gaps %llu rate %u first-frame-ms %d decoded %llu "
        "errors %llu size %dx%d in %.1f s\n",
        static_cast<unsigned long long>(frames_), static_cast<unsigned long long>(sideFrames_),
        static_cast<unsigned long long>(gaps_), streamRate_, static_cast<int>(firstFrameMs_),
        static_cast<unsigned long long>(decoder_.pictures()),
        static_cast<unsigned long long>(decoder_.errors()), decoder_.width(), decoder_.height(),
        elapsed);
    if (newestStamp_ > 0) {
        // Called before behindMax_ is printed, so the maximum includes this last age.
        const int64_t behind = BehindMs();
        std::printf("behind live: at the end %lld ms, at most %lld ms\n",
                    static_cast<long long>(behind), static_cast<long long>(behindMax_));
    }
    if (!options_.out.empty()) {
        std::printf("recorded %llu frames to %s\n",
                    static_cast<unsigned long long>(writer_.frames()), options_.out.c_str());
    }
    bool ok = true;
    if (!options_.snapshot.empty()) {
        ok = decoder_.SavePng(options_.snapshot, error);
        if (ok) {
            std::printf("snapshot %dx%d to %s\n", decoder_.width(), decoder_.height(),
                        options_.snapshot.c_str());
        }
    }
    std::fflush(stdout);
    return ok;
}
