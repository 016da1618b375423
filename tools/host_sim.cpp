// Host simulator: loads the library the way the video recorder does (only
// through mobilestream.h), registers the two host procedures, and feeds every
// channel synthetic sub-stream frames until it is stopped, printing the
// server state and each channel's viewers once a second.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mobilestream.h"

namespace {

// Sizes the stats array; ParseOptions holds --channels to it, so the loops over channels stay
// inside the array.
constexpr int32_t kMaxChannels = 64;
// One key frame a second at the default 25 frames per second; at other rates the interval in time
// changes with --fps.
constexpr uint32_t kKeyFrameInterval = 25;
constexpr uint16_t kPictureWidth = 704;
constexpr uint16_t kPictureHeight = 576;

struct Options {
    int32_t channels = 4;
    int32_t fps = 25;
    int32_t seconds = 0;  // 0: until SIGINT or SIGTERM
    std::string directory;
    bool verbose = false;
};

// The type a signal handler may portably write. The main loop reads it once per round, so a stop
// takes effect after the current frame period.
volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int) { stopRequested = 1; }

// Per-channel tallies of what the host saw.
struct ChannelStats {
    // Atomic, so that the library may call OnMakeIFrame on a thread of its own; the plain counters
    // below are touched only by the main thread.
    std::atomic<uint32_t> keyFrameRequests{0};
    std::atomic<bool> keyFrameWanted{false};
    uint32_t frameNumber = 0;
    uint32_t stored = 0;
    uint32_t dropped = 0;
    uint32_t refused = 0;
    uint32_t notServing = 0;
};

ChannelStats stats[kMaxChannels];
bool verbose = false;

// Only notes the request: the key frame itself goes out with the channel's next FeedFrame. Several
// requests before then are met by one key frame. Channels outside the array are ignored.
int32_t MOBILE_CALL OnMakeIFrame(int32_t channel, int32_t request) {
    if (channel >= 0 && channel < kMaxChannels) {
        stats[channel].keyFrameRequests.fetch_add(1);
        stats[channel].keyFrameWanted = true;
    }
    if (verbose) std::printf("  makeIFrame(channel %d, %d)\n", channel, request);
    return 0;
}

int32_t MOBILE_CALL OnIBPSubStream(int32_t channel, int32_t applyFlag, int32_t restoreFlag,
                                   int32_t rate, int32_t value2, int32_t value3,
                                   int32_t value4) {
    std::printf("  ibpSubStream(channel %d, apply %d, restore %d, rate %d, %d, %d, %d)\n",
                channel, applyFlag, restoreFlag, rate, value2, value3, value4);
    // Shows the line at once even when stdout is a pipe or a file.
    std::fflush(stdout);
    return 0;
}

void Usage(const char* program) {
    std::printf(
        "usage: %s [--channels N] [--fps F] [--seconds S] [--dir PATH] [--verbose]\n"
        "  --channels N  channel count handed to the library (default 4, at most 64)\n"
        "  --fps F       frames per second and channel (default 25)\n"
        "  --seconds S   run time; 0 runs until SIGINT or SIGTERM (default 0)\n"
        "  --dir PATH    working directory holding SysConfig/SysSet.ext and\n"
        "                User/User.she (default: the current directory)\n"
        "  --verbose     print every key-frame request\n",
        program);
}

// Accepts only a text that is a number to its end: "25x" and "" both fail. A number too large for
// long is clamped by strtol to its limit, which lies above every upper bound used here.
bool ParseInt(const char* text, int32_t low, int32_t high, int32_t* value) {
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

// 0 parsed, 1 help shown, -1 bad arguments.
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null for the last argument, so an option that needs a value is refused there instead of
        // reading past the end.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            Usage(argv[0]);
            return 1;
        } else if (arg == "--verbose") {
            options->verbose = true;
            // Skips the extra step at the end of the loop, since this option has no value to pass
            // over.
            continue;
        } else if (value == nullptr) {
            ok = false;
        } else if (arg == "--channels") {
            ok = ParseInt(value, 1, kMaxChannels, &options->channels);
        } else if (arg == "--fps") {
            ok = ParseInt(value, 1, 1000, &options->fps);
        } else if (arg == "--seconds") {
            ok = ParseInt(value, 0, 1 << 30, &options->seconds);
        } else if (arg == "--dir") {
            options->directory = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
            Usage(argv[0]);
            return -1;
        }
        ++i;
    }
    return 0;
}

// A synthetic encoded frame: key frames larger than delta frames, with a
// pattern that changes from frame to frame.
uint32_t FillFrame(uint8_t* buffer, int32_t channel, uint32_t number, bool key) {
    // Key frames come to 6000 to 6600 bytes and delta frames to 1500 to 3000, all well within the
    // 64 KiB that main sets aside.
    const uint32_t length = key ? 6000 + (number % 7) * 100 : 1500 + (number % 11) * 150;
    for (uint32_t i = 0; i < length; ++i) {
        // The sum wraps at 256. Byte 0 of frame 2 on channel 1 is 0 + 6 + 17 = 23, so neighbouring
        // frames and channels differ from the first byte on.
        buffer[i] = static_cast<uint8_t>(i + number * 3 + static_cast<uint32_t>(channel) * 17);
    }
    return length;
}

void FeedFrame(int32_t channel, uint8_t* buffer) {
    ChannelStats& s = stats[channel];
    // Frames 0, 25, 50 and so on are key frames, and so is one that was asked for. The exchange
    // clears the request as it reads it, so that it is served once.
    const bool key = s.frameNumber % kKeyFrameInterval == 0 || s.keyFrameWanted.exchange(false);
    const uint32_t length = FillFrame(buffer, channel, s.frameNumber, key);
    const int32_t result =
        MobilePutSubFrame(channel, buffer, length, key ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
    // Advances whatever the result, so the key frame rhythm goes on while the library refuses
    // frames or is not serving.
    s.frameNumber += 1;
    if (result == MOBILE_PUT_NOT_SERVING) {
        s.notServing += 1;
    } else if (result == MOBILE_PUT_REFUSED) {
        s.refused += 1;
    } else if (result == MOBILE_PUT_DROPPED && GetChannelState(channel) == 0) {
        s.dropped += 1;
    } else {
        s.stored += 1;
    }
}

void ReportSizes(int32_t channels) {
    // Width then height, low byte first: 704 is 0x02C0 and goes out as C0 02, 576 is 0x0240 and
    // goes out as 40 02.
    const uint8_t report[4] = {
        static_cast<uint8_t>(kPictureWidth), static_cast<uint8_t>(kPictureWidth >> 8),
        static_cast<uint8_t>(kPictureHeight), static_cast<uint8_t>(kPictureHeight >> 8)};
    for (int32_t ch = 0; ch < channels; ++ch) {
        const int32_t result =
            MobilePutSubFrame(ch, report, sizeof(report), MOBILE_FRAME_SIZE_REPORT);
        if (result != 0) std::printf("size report for channel %d: %d\n", ch, result);
    }
}

void PrintStatus(int64_t second, int32_t channels) {
    std::printf("[%4d s] server %d |", static_cast<int>(second), GetServerState());
    for (int32_t ch = 0; ch < channels; ++ch) {
        uint32_t viewers = 0;
        const int32_t result = Mobile_GetMobileConnect(static_cast<uint32_t>(ch), &viewers);
        if (result == 0) {
            std::printf(" ch%d %u", ch, viewers);
        } else {
            // A dash marks a channel whose count could not be read, as distinct from one with 0
            // viewers.
            std::printf(" ch%d -", ch);
        }
    }
    uint32_t stored = 0, dropped = 0, refused = 0, notServing = 0, requests = 0;
    for (int32_t ch = 0; ch < channels; ++ch) {
        stored += stats[ch].stored;
        dropped += stats[ch].dropped;
        refused += stats[ch].refused;
        notServing += stats[ch].notServing;
        requests += stats[ch].keyFrameRequests.load();
    }
    std::printf(" | stored %u dropped %u refused %u not serving %u key requests %u\n",
                stored, dropped, refused, notServing, requests);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    // Help exits with 0 and bad arguments with 2, which leaves 1 for a library that fails to
    // start.
    if (parsed != 0) return parsed > 0 ? 0 : 2;
    verbose = options.verbose;
    if (!options.directory.empty()) {
        std::error_code error;
        // Must come before InitMobileDll, because the library's settings and user files are found
        // relative to the working directory.
        std::filesystem::current_path(options.directory, error);
        if (error) {
            std::fprintf(stderr, "cannot enter %s: %s\n", options.directory.c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    // Installed before the library starts, so that an early Ctrl-C still ends in the loop's normal
    // exit and DestroyMobileDll.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Mobile_SetMakeIFrameEx(OnMakeIFrame);
    Mobile_SetIBPSubStreamEx(OnIBPSubStream);
    SetChannelCount(options.channels);
    const int32_t started = InitMobileDll();
    if (started != MOBILE_INIT_OK) {
        std::fprintf(stderr, "InitMobileDll failed: %d\n", started);
        return 1;
    }
    std::printf("host_sim: %d channels at %d fps in %s\n", options.channels, options.fps,
                std::filesystem::current_path().string().c_str());
    // InitMobileDll sets the default sizes; the host reports its own after it.
    ReportSizes(options.channels);

    // The host's encoder output buffer, aligned as a capture card's would be.
    std::vector<uint8_t> storage(64 * 1024 + 64);
    uint8_t* buffer = storage.data();
    // Moves up to the next multiple of 64: an address 16 past one moves by 48, an aligned one by
    // 0. The shift is at most 63, which the 64 spare bytes cover.
    buffer += (64 - reinterpret_cast<uintptr_t>(buffer) % 64) % 64;

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // 25 frames per second give 40000000 ns; 30 give 33333333, with the fraction cut off.
    const auto period = std::chrono::nanoseconds(1000000000LL / options.fps);
    auto nextFrame = start;
    int64_t nextReport = 1;
    while (stopRequested == 0) {
        for (int32_t ch = 0; ch < options.channels; ++ch) FeedFrame(ch, buffer);
        // Steps along a fixed schedule rather than from the current time, so the time spent
        // feeding does not add up. After a delay the sleeps return at once until the schedule is
        // caught up.
        nextFrame += period;
        std::this_thread::sleep_until(nextFrame);
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        if (elapsed >= nextReport) {
            PrintStatus(elapsed, options.channels);
            // Counts on from the time just printed: if a stall leads from second 3 to second 7,
            // one line is printed for 7 and the next is due at 8.
            nextReport = elapsed + 1;
        }
        // Tested after the report, so the last second of a timed run is still printed.
        if (options.seconds > 0 && elapsed >= options.seconds) break;
    }

    std::printf("host_sim: stopping\n");
    // Frames are fed on this same thread, so no MobilePutSubFrame call can overlap the shutdown.
    DestroyMobileDll();
    return 0;
}
