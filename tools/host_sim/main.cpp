// Host simulator: a recorder host in miniature. It loads the library as a
// plug-in, keeps the host's files, feeds every channel a live H.264
// sub-stream (the encoded test picture, or a replayed file), honours the
// library's key-frame and sub-stream calls, and prints a status line every
// second.
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/flag_parser.h"
#include "common/free_port.h"
#include "common/frame_stamp.h"
#include "host_sim/frame_filler.h"
#include "host_sim/frame_source.h"
#include "host_sim/host_file_writer.h"
#include "host_sim/plugin.h"
#include "wire/quality_profiles.h"

namespace {

// Bounds the channels array, the --channels option and the range checks in the library's
// callbacks, so an index that passes those checks fits the array.
constexpr int kMaxChannels = 36;  // the library's per-channel picture tables
// ParseRelay refuses a longer list; SendRelay copies the list whole and relies on that check.
constexpr int kMaxRelayChannels = 7;

// One --relay request as parsed. ParseRelay keeps the address to 1 to 34 characters and the list
// to 1 to 7 channels, and SendRelay copies both without measuring them again.
struct RelayOption {
    std::string address;
    uint16_t port;
    std::vector<uint8_t> channels;
};

// The status line every second: every channel's figures, or the watched
// channels only, in a line that fits a terminal, or none.
enum class StatusForm { kFull, kShort, kOff };

// Filled once by ParseOptions. Serve passes it to the channel threads by reference, so it must
// outlive them and stay unchanged while they run.
struct Options {
    int channels = 4;
    // In the order of StreamSettings: width, height, frames per second, kbit/s, frames from one
    // IDR to the next. Every profile the library asks for is worked out from these, and a restore
    // call returns to them.
    StreamSettings main{352, 288, 25, 512, 50};
    int seconds = 0;  // 0: until SIGINT or SIGTERM
    std::string directory;
    std::string library;
    std::string replay;
    int port = -1;  // -1: keep the file's; 0: a free one
    std::vector<UserEntry> users;
    std::string superName, superPassword;
    std::vector<RelayOption> relays;
    int logLevel = MOBILE_LOG_OFF;
    bool stamp = false;
    // Equal when --frame-bytes gives one size. ParseFrameBytes keeps fillLow at or below fillHigh,
    // which the random distribution in RunChannel requires.
    int fillLow = 0, fillHigh = 0;  // frame sizes that filler brings frames to; 0: none
    int pauseAt = -1, pauseSeconds = 0;  // no frames from pauseAt s on for pauseSeconds
    std::string record;  // channel 0's frames as made, before filler and stamp
    StatusForm status = StatusForm::kFull;
};

// What the library's calls asked of a channel. The calls come on the
// library's threads, some with its channel lock held: they only note the
// wish, and the channel's own thread acts on it.
struct Channel {
    // Set by OnMakeIFrame and taken with an exchange in RunChannel, which reads and clears it in
    // one step. Several requests between two frames therefore become one key frame, and one that
    // arrives after the exchange waits for the next frame.
    std::atomic<bool> keyWanted{false};
    // Guards the two pending flags and the profile values, which must be read together: the values
    // belong to the flag that announces them.
    std::mutex profileMutex;
    // At most one of the two pending flags is set. A later call replaces an earlier one the
    // channel has not acted on yet, so the last wish wins.
    bool profilePending = false;
    bool restorePending = false;
    int profile[4] = {};

    // Read by the status line.
    std::atomic<int> fps{0}, kbps{0}, keyInterval{0};
    // Also -2, when the four values applied match no row.
    std::atomic<int> level{-1};  // a row of the profile table; -1: main settings
    // Frames the library answered with MOBILE_PUT_NOT_SERVING, and frames longer than
    // MOBILE_MAX_FRAME_DATA. The second kind is counted but still handed over.
    std::atomic<uint32_t> notServing{0}, oversized{0};
    std::atomic<uint64_t> bytes{0};
    uint64_t bytesAtLastStatus = 0;  // status thread only
    // The library's totals as of the last status line. PrintStatus subtracts them from the new
    // totals to get the last second's share.
    uint64_t sentBytesAtLastStatus = 0, sentFramesAtLastStatus = 0;
};

// At file scope because the library's callbacks carry a channel number but no pointer of the
// host's own.
Channel channels[kMaxChannels];
Plugin library;
// Set by a channel that fails and by Serve when the run ends. Every channel thread tests it once
// per frame, so one failure ends the whole run.
std::atomic<bool> stopping{false};
std::mutex outputLock;  // the log's lines and the status line, one whole line at a time
// The type a signal handler may write portably. The handler does nothing else; Serve polls the
// value.
volatile std::sig_atomic_t signalled = 0;

void OnSignal(int) { signalled = 1; }

// Leaves a note for the channel's thread and returns at once. A channel outside the table is
// ignored, and the answer is 0 either way.
int32_t MOBILE_CALL OnMakeIFrame(int32_t channel, int32_t) {
    if (channel >= 0 && channel < kMaxChannels) {
        channels[channel].keyWanted = true;
    }
    return 0;
}

// Applying takes precedence when both flags are set, and a call with neither changes nothing. The
// new settings take effect at the channel's next turn in RunChannel, not when this returns.
int32_t MOBILE_CALL OnIBPSubStream(int32_t channel, int32_t applyFlag, int32_t restoreFlag,
                                   int32_t rate, int32_t value2, int32_t value3, int32_t value4) {
    if (channel < 0 || channel >= kMaxChannels) return 0;
    Channel& c = channels[channel];
    std::lock_guard<std::mutex> hold(c.profileMutex);
    if (applyFlag != 0) {
        c.profilePending = true;
        c.restorePending = false;
        // The order matters to the readers: FromProfile takes frames per second from index 0,
        // kbit/s from index 2 and the key-frame interval from index 3, and ProfileRow compares all
        // four with a table row in this order.
        const int values[4] = {rate, value2, value3, value4};
        std::memcpy(c.profile, values, sizeof(values));
    } else if (restoreFlag != 0) {
        c.restorePending = true;
        c.profilePending = false;
    }
    return 0;
}

// The library's log, called from its own thread.
void MOBILE_CALL OnLogLine(int32_t level, const char* line) {
    // Indexed by the level itself; the question mark fills place 0 and also stands for a level out
    // of range.
    static const char kLetters[] = "?EWID";
    const char letter = level >= MOBILE_LOG_ERROR && level <= MOBILE_LOG_DEBUG ? kLetters[level] : '?';
    std::lock_guard<std::mutex> hold(outputLock);
    std::printf("log %c %s\n", letter, line);
    std::fflush(stdout);
}

// A name's position in the list is its level, so the list must keep the order of the MOBILE_LOG
// values. An unknown name leaves *level as it was.
bool ParseLogLevel(const std::string& text, int* level) {
    static const char* const kNames[] = {"off", "error", "warning", "info", "debug"};
    for (int i = 0; i <= MOBILE_LOG_DEBUG; ++i) {
        if (text == kNames[i]) {
            *level = i;
            return true;
        }
    }
    return false;
}

// The library's row of the profile table, only to name the level a call
// applies.
int ProfileRow(const int values[4]) {
    // All four values must match, and the first matching row wins. The result is for display: the
    // settings come from the values themselves, in FromProfile.
    for (int row = 0; row < kProfileRows; ++row) {
        const QualityProfile& p = kProfileTable[row];
        const int known[4] = {static_cast<int>(p.rate), static_cast<int>(p.value2),
                              static_cast<int>(p.value3), static_cast<int>(p.value4)};
        if (std::equal(known, known + 4, values)) return row;
    }
    return -2;  // a profile of no known row
}

std::string LevelName(int row) {
    if (row == -1) return "main";
    if (row == -2) return "other";
    // Rows 0 to 4 are the remote levels and the next five the local ones: row 3 reads "remote 3",
    // row 7 reads "local 2".
    return std::string(row < 5 ? "remote " : "local ") + std::to_string(row % 5);
}

void Usage(FILE* out) {
    // The text is one format string whose single conversion takes kMaxChannels. A percent sign
    // added to the help must be doubled.
    std::fprintf(
        out,
        "usage: host_sim [options]\n"
        "  --channels N          camera channels, 1 to %d (default 4)\n"
        "  --size WxH            sub-stream picture size, even numbers (default 352x288)\n"
        "  --fps F --kbps K --keyint N\n"
        "                        main sub-stream settings (default 25 fps, 512 kbit/s,\n"
        "                        an IDR every 50 frames)\n"
        "  --dir PATH            folder of SysConfig/SysSet.ext and User/User.she, made\n"
        "                        with defaults when missing (default: current folder)\n"
        "  --port P              writes MobileStreamPort; 0 picks a free port\n"
        "  --user NAME:PASS[:RIGHTS]\n"
        "                        a user of the user file (repeatable); RIGHTS three 0/1\n"
        "                        digits, first to third right (default 111)\n"
        "  --super NAME:PASS     the registry's super-user entry\n"
        "  --relay ADDRESS:PORT:CHANNELS\n"
        "                        once serving, asks the library to serve CHANNELS (comma\n"
        "                        list, at most 7) to the relay endpoint (repeatable, 3 at most)\n"
        "  --replay FILE.h264    sends a recorded Annex B stream instead of encoding\n"
        "  --library PATH        the library to load (default: the one of the build)\n"
        "  --seconds S           run time; 0 runs until interrupted (default 0)\n"
        "  --log LEVEL           prints the library's log lines of LEVEL and above:\n"
        "                        error, warning, info, debug or off (default off)\n"
        "  --stamp               puts the wall clock into every frame (an SEI message),\n"
        "                        so that a phone client tells how far behind live it is;\n"
        "                        a replayed frame's recorded stamp is replaced\n"
        "  --frame-bytes N[-M]   fills every frame up to N bytes, or a size drawn from N to\n"
        "                        M, with H.264 filler data (decoders skip it): the large\n"
        "                        frames of a detailed picture\n"
        "  --pause S+D           hands the library no frame for D seconds from S seconds on\n"
        "  --record FILE.h264    writes channel 0's frames as made (before filler and\n"
        "                        stamp), a stream that --replay plays again\n"
        "  --status FORM         the status line every second: full (default), short (the\n"
        "                        watched channels only, under 80 characters) or off\n"
        "  --help\n"
        "The library's sub-stream calls are read as: rate = frames per second, third\n"
        "value = kbit/s, fourth value = key-frame interval in frames; the restore call\n"
        "returns to the main settings.\n"
        "Status line: serving flag and port, then per channel the library's counts of\n"
        "viewers (v local+remote), the level it set (main, or remote/local 0-4), the\n"
        "fps and kbit/s this host applies, the encoder's output, the frames and kbit/s\n"
        "sent in the last second; then the library's totals: key-frame requests, frames\n"
        "stored, dropped while nobody watches, refused, sent, lost by slow viewers, and\n"
        "viewers detached for no progress. Short status line: the phones watching, then\n"
        "per watched channel (four at most) its viewers and the fps this host applies,\n"
        "and the frames lost in all.\n",
        kMaxChannels);
}

// Width and height are stored together after every check has passed, so a refused text leaves the
// earlier size in place. Both must be even: 353x288 is refused.
bool ParseSize(const std::string& text, StreamSettings* settings) {
    const auto parts = Split(text, 'x');
    int w = 0, h = 0;
    if (parts.size() != 2 || !ParseInt(parts[0], 64, 1920, &w) ||
        !ParseInt(parts[1], 64, 1088, &h) || w % 2 != 0 || h % 2 != 0) {
        return false;
    }
    settings->width = w;
    settings->height = h;
    return true;
}

bool ParseUser(const std::string& text, UserEntry* user) {
    // The colon separates all the parts, so a password here cannot hold one. "ann:pw:101" gives
    // the first and third rights; "ann:a:b" is refused because "b" is no set of rights.
    const auto parts = Split(text, ':');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[0].size() > 31 ||
        parts[1].size() > 35) {
        return false;
    }
    // Left out, the third part grants all three rights.
    const std::string rights = parts.size() == 3 ? parts[2] : "111";
    if (rights.size() != 3 || rights.find_first_not_of("01") != std::string::npos) return false;
    *user = UserEntry{parts[0], parts[1], {rights[0] == '1', rights[1] == '1', rights[2] == '1'}};
    return true;
}

// "4000" gives low and high of 4000, so every fill has one size; "4000-9000" draws from that
// range. The second number is parsed with the first as its lower limit, so "9000-4000" is refused.
bool ParseFrameBytes(const std::string& text, Options* options) {
    const auto parts = Split(text, '-');
    int low = 0, high = 0;
    if (parts.empty() || parts.size() > 2 || !ParseInt(parts[0], 1, MOBILE_MAX_FRAME_DATA, &low)) {
        return false;
    }
    high = low;
    if (parts.size() == 2 && (!ParseInt(parts[1], low, MOBILE_MAX_FRAME_DATA, &high))) return false;
    options->fillLow = low;
    options->fillHigh = high;
    return true;
}

// "10+5" holds frames back from second 10 up to, but not including, second 15. A pause of 0
// seconds is refused.
bool ParsePause(const std::string& text, Options* options) {
    const auto parts = Split(text, '+');
    return parts.size() == 2 && ParseInt(parts[0], 0, 1 << 20, &options->pauseAt) &&
           ParseInt(parts[1], 1, 1 << 20, &options->pauseSeconds);
}

bool ParseRelay(const std::string& text, RelayOption* relay) {
    // "host:9000:0,2,5" asks for channels 0, 2 and 5. An address that itself holds a colon, such
    // as an IPv6 literal, splits into more than three parts and is refused.
    const auto parts = Split(text, ':');
    int port = 0;
    if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 34 ||
        !ParseInt(parts[1], 1, 65535, &port)) {
        return false;
    }
    relay->address = parts[0];
    relay->port = static_cast<uint16_t>(port);
    relay->channels.clear();
    for (const auto& channel : Split(parts[2], ',')) {
        int value = 0;
        // The limit is what a byte holds, not this run's channel count, so a channel the simulator
        // does not feed can be asked for too.
        if (!ParseInt(channel, 0, 255, &value)) return false;
        relay->channels.push_back(static_cast<uint8_t>(value));
    }
    // The length is checked after the whole list is read: an eighth channel makes the option
    // invalid instead of being cut off.
    return !relay->channels.empty() && relay->channels.size() <= kMaxRelayChannels;
}

// 0 parsed, 1 help shown, 2 bad arguments.
int ParseOptions(int argc, char** argv, Options* options) {
    bool help = false;
    // Each entry ties a flag to the place it fills or to a parser that returns false for a bad
    // value; the text after a parser describes the values it accepts. The lambdas write through
    // the options pointer.
    const std::vector<Flag> flags = {
        SwitchFlag("--help", &help),
        SwitchFlag("-h", &help),
        SwitchFlag("--stamp", &options->stamp),
        IntFlag("--channels", &options->channels, 1, kMaxChannels),
        CallFlag("--size", [options](const std::string& v) { return ParseSize(v, &options->main); },
                 "WxH, even numbers, 64x64 to 1920x1088"),
        IntFlag("--fps", &options->main.fps, 1, 60),
        IntFlag("--kbps", &options->main.kbps, 16, 20000),
        IntFlag("--keyint", &options->main.keyInterval, 1, 1000),
        IntFlag("--seconds", &options->seconds, 0, 1 << 30),
        IntFlag("--port", &options->port, 0, 65535),
        TextFlag("--dir", &options->directory),
        TextFlag("--library", &options->library),
        TextFlag("--replay", &options->replay),
        TextFlag("--record", &options->record),
        CallFlag("--frame-bytes", [options](const std::string& v) { return ParseFrameBytes(v, options); },
                 "N or N-M, bytes from 1 to 49140, M not below N"),
        CallFlag("--pause", [options](const std::string& v) { return ParsePause(v, options); },
                 "S+D, seconds: S from 0, D from 1"),
        CallFlag("--user",
                 [options](const std::string& v) {
                     // Added once the whole text has parsed, so a refused --user leaves no
                     // half-filled entry in the list. Repeated flags add up in the order given.
                     UserEntry user;
                     if (!ParseUser(v, &user)) return false;
                     options->users.push_back(user);
                     return true;
                 },
                 "NAME:PASS[:RIGHTS], a name of 1 to 31 bytes, a password of at most 35, RIGHTS three 0/1 digits"),
        CallFlag("--super",
                 [options](const std::string& v) {
                     // Cut at the first colon alone, so unlike a --user password this one may hold
                     // colons: "root:a:b" gives the name root and the password "a:b". An empty
                     // name is refused, an empty password is not.
                     const size_t colon = v.find(':');
                     if (colon == std::string::npos || colon == 0) return false;
                     options->superName = v.substr(0, colon);
                     options->superPassword = v.substr(colon + 1);
                     return true;
                 },
                 "NAME:PASS"),
        CallFlag("--log", [options](const std::string& v) { return ParseLogLevel(v, &options->logLevel); },
                 "error, warning, info, debug or off"),
        CallFlag("--status",
                 [options](const std::string& v) {
                     if (v == "full") options->status = StatusForm::kFull;
                     else if (v == "short") options->status = StatusForm::kShort;
                     else if (v == "off") options->status = StatusForm::kOff;
                     else return false;
                     return true;
                 },
                 "full, short or off"),
        CallFlag("--relay",
                 [options](const std::string& v) {
                     RelayOption relay;
                     // The count is tested before the new request is added, so three are kept and
                     // a fourth is refused.
                     if (!ParseRelay(v, &relay) || options->relays.size() >= 3) return false;
                     options->relays.push_back(relay);
                     return true;
                 },
                 "ADDRESS:PORT:CHANNELS, a port from 1 to 65535, 1 to 7 channels from 0 to 255, "
                 "3 requests at most"),
    };
    const std::string complaint = ParseFlags(Arguments(argc, argv), 0, flags);
    // Tested before help: when there is a complaint, the usage text is not shown and the exit code
    // is 2.
    if (!complaint.empty()) {
        std::fprintf(stderr, "host_sim: %s (see --help)\n", complaint.c_str());
        return 2;
    }
    if (help) {
        Usage(stdout);
        return 1;
    }
    return 0;
}

// The host's files: defaults for what is missing, then what the options say.
bool PrepareFiles(const Options& options) {
    std::string error;
    std::error_code failed;
    // The channel count is written just when the configuration file is missing. An existing file
    // keeps its own count, even if --channels says otherwise.
    const bool haveConfig = std::filesystem::exists(kConfigPath, failed);
    if (!haveConfig && !SetIniValue(kConfigPath, kSystemSection, kChannelCountKey,
                                    std::to_string(options.channels), 0644, &error)) {
        std::fprintf(stderr, "host_sim: %s\n", error.c_str());
        return false;
    }
    // Three cases: -1 leaves the file's port alone, 0 is replaced by a free port found now, and
    // any other value is written as given. The port reaches Serve through the file, not through
    // the options.
    int port = options.port;
    if (port == 0) {
        port = FreeServerPort();
        if (port == 0) {
            std::fprintf(stderr, "host_sim: the system gives no free port\n");
            return false;
        }
    }
    if (port > 0 &&
        !SetIniValue(kConfigPath, kPortSection, kPortKey, std::to_string(port), 0644, &error)) {
        std::fprintf(stderr, "host_sim: %s\n", error.c_str());
        return false;
    }
    // Users given as options replace the whole user file. Without any, an existing file is left
    // untouched, and a missing one gets a default user so that a phone can log in.
    std::vector<UserEntry> users = options.users;
    const bool haveUsers = std::filesystem::exists(kUserFilePath, failed);
    if (users.empty() && !haveUsers) {
        users.push_back(UserEntry{"admin", "admin", {true, true, true}});
        std::printf("host_sim: made %s with the user admin:admin\n", kUserFilePath);
    }
    if (!users.empty() && !WriteUserFile(kUserFilePath, users, &error)) {
        std::fprintf(stderr, "host_sim: %s\n", error.c_str());
        return false;
    }
    if (!options.superName.empty()) {
        std::string where;
        if (!WriteSuperUser(options.superName, options.superPassword, &where, &error)) {
            std::fprintf(stderr, "host_sim: %s\n", error.c_str());
            return false;
        }
        std::printf("host_sim: super user %s written to %s\n", options.superName.c_str(),
                    where.c_str());
    }
    return true;
}

void ReportSize(int channel, const StreamSettings& settings) {
    // Low byte first, width before height: 352x288 is 0x0160 by 0x0120 and goes out as 60 01 20
    // 01. The report uses the same library call as the frames, told apart by its type.
    const uint8_t report[4] = {
        static_cast<uint8_t>(settings.width), static_cast<uint8_t>(settings.width >> 8),
        static_cast<uint8_t>(settings.height), static_cast<uint8_t>(settings.height >> 8)};
    library.MobilePutSubFrame(channel, report, sizeof(report), MOBILE_FRAME_SIZE_REPORT);
}

// Called by the channel's thread after Configure has succeeded, so the status line shows settings
// in force, not merely asked for. The row is -1 for the main settings and -2 for values of no
// known row.
void Publish(Channel& c, const StreamSettings& settings, int row) {
    c.fps = settings.fps;
    c.kbps = settings.kbps;
    c.keyInterval = settings.keyInterval;
    c.level = row;
}

// The settings a sub-stream call asks for, in this host's reading of it.
StreamSettings FromProfile(const StreamSettings& main, const int profile[4]) {
    // Starts from the main settings, so the picture size never changes and a value out of range
    // falls back on its own. With the main defaults, {10, 0, 200, 0} gives 10 fps, 200 kbit/s and
    // an IDR every 50 frames.
    StreamSettings settings = main;
    // The rate must stay at 1 or more because RunChannel divides by it to space the frames.
    settings.fps = profile[0] > 0 && profile[0] <= 60 ? profile[0] : main.fps;
    settings.kbps = profile[2] >= 16 ? profile[2] : main.kbps;
    settings.keyInterval = profile[3] > 0 ? profile[3] : main.keyInterval;
    return settings;
}

using Clock = std::chrono::steady_clock;

// Whether the run is within its --pause at elapsed.
bool Paused(const Options& options, Clock::duration elapsed) {
    // Without --pause, pauseAt is -1 and the run is never paused. The start counts as paused and
    // the end does not.
    if (options.pauseAt < 0) return false;
    const auto from = std::chrono::seconds(options.pauseAt);
    return elapsed >= from && elapsed < from + std::chrono::seconds(options.pauseSeconds);
}

// Hands the channel's frames to the library at the settings' rate; record,
// when given, gets every frame as the source made it.
void RunChannel(int channel, const Options& options,
                const std::vector<std::vector<uint8_t>>* replay, FILE* record,
                Clock::time_point start) {
    // The source, its settings and the frame timing belong to this thread alone; the library's
    // wishes arrive through this Channel.
    Channel& c = channels[channel];
    std::string error;
    std::unique_ptr<FrameSource> source =
        replay != nullptr ? MakeReplaySource(replay) : MakeEncoderSource(channel, &error);
    StreamSettings settings = options.main;
    // A missing source is tested first, so Configure is not called on null. Either failure stops
    // all channels, not just this one.
    if (source == nullptr || !source->Configure(settings, &error)) {
        std::fprintf(stderr, "host_sim: channel %d: %s\n", channel, error.c_str());
        stopping = true;
        return;
    }
    Publish(c, settings, -1);
    // No allowed size is 0, so the first turn of the loop reports the size before any frame is
    // handed over.
    int reportedWidth = 0, reportedHeight = 0;
    // A fixed seed per channel makes the sizes repeat from run to run. The + 1 keeps channels
    // apart: this engine turns a seed of 0 into 1, so channels 0 and 1 would otherwise draw the
    // same sizes.
    std::minstd_rand sizes(static_cast<uint32_t>(channel) + 1);
    // Both limits are 0 without --frame-bytes, which is a valid range; nothing is drawn from it
    // then.
    std::uniform_int_distribution<int> fillTo(options.fillLow, options.fillHigh);
    bool paused = false;
    auto next = Clock::now();
    while (!stopping) {
        bool changed = false;
        // Stays -1 for a restore, which returns to the main settings; a profile replaces it with
        // its row.
        int row = -1;
        {
            // Held just long enough to take the wish. The library may call OnIBPSubStream with its
            // own channel lock held, so calling into the library under this mutex could leave the
            // two threads waiting for each other.
            std::lock_guard<std::mutex> hold(c.profileMutex);
            if (c.profilePending) {
                // Worked out from the main settings, not the current ones, so one profile leaves
                // no trace in the next.
                settings = FromProfile(options.main, c.profile);
                row = ProfileRow(c.profile);
                changed = true;
            } else if (c.restorePending) {
                settings = options.main;
                changed = true;
            }
            // Cleared under the same lock that guarded the reading, so each wish is applied once
            // and one that comes later is kept for the next turn.
            c.profilePending = c.restorePending = false;
        }
        if (changed) {
            if (!source->Configure(settings, &error)) {
                std::fprintf(stderr, "host_sim: channel %d: %s\n", channel, error.c_str());
                stopping = true;
                return;
            }
            Publish(c, settings, row);
            std::printf(
                "host_sim: channel %d applies %s: %d fps, %d kbit/s, key-frame interval %d%s\n",
                channel, LevelName(row).c_str(), settings.fps, settings.kbps, settings.keyInterval,
                source->ShapesStream() ? "" : " (replay: fps only)");
            std::fflush(stdout);
        }
        // Profiles keep the main picture size, so in practice this holds once per channel, ahead
        // of its first frame.
        if (settings.width != reportedWidth || settings.height != reportedHeight) {
            ReportSize(channel, settings);
            reportedWidth = settings.width;
            reportedHeight = settings.height;
        }
        // Compares with the state of the last turn, so each message is printed once, at the
        // change, and not for every frame.
        if (Paused(options, Clock::now() - start) != paused) {
            paused = !paused;
            std::printf(paused ? "host_sim: channel %d pauses its frames for %d s\n"
                               : "host_sim: channel %d resumes its frames\n",
                        channel, options.pauseSeconds);
            std::fflush(stdout);
        }
        EncodedFrame frame{};
        // A key frame asked for during a pause is the first one after it.
        if (!paused && source->Next(c.keyWanted.exchange(false), &frame)) {
            // Before the filler and the stamp, since frame.data is pointed at other buffers below.
            // The record is then a plain stream --replay can read.
            if (record != nullptr) std::fwrite(frame.data, 1, frame.length, record);
            // Declared outside the two steps because frame.data may point into them until the
            // library call below has returned.
            std::vector<uint8_t> filled, stamped;
            if (options.fillLow > 0) {
                // A drawn size no larger than the frame leaves it at its own length, because
                // FillFrame adds to a frame but does not cut it.
                filled = FillFrame(frame.data, frame.length, static_cast<size_t>(fillTo(sizes)));
                frame.data = filled.data();
                frame.length = static_cast<uint32_t>(filled.size());
            }
            if (options.stamp) {
                // Stamped last, so the time is read just before the frame is handed over.
                stamped = StampFrame(frame.data, frame.length, WallMicros());
                frame.data = stamped.data();
                frame.length = static_cast<uint32_t>(stamped.size());
            }
            if (frame.length > MOBILE_MAX_FRAME_DATA) c.oversized.fetch_add(1);
            const int32_t type = frame.key ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            const int32_t result =
                library.MobilePutSubFrame(channel, frame.data, frame.length, type);
            // Counts what was handed over, filler and stamp included, whatever the library
            // answered.
            c.bytes.fetch_add(frame.length);
            if (result == MOBILE_PUT_NOT_SERVING) c.notServing.fetch_add(1);
        }
        // Counted from the last due time, not from now, so time spent encoding does not slow the
        // rate: at 25 fps frames fall due every 40000 microseconds. A delay of under a second is
        // caught up, because sleep_until returns at once for a time already past.
        next += std::chrono::microseconds(1000000 / settings.fps);
        const auto now = Clock::now();
        if (next < now - std::chrono::seconds(1)) next = now;  // fell far behind: no burst
        std::this_thread::sleep_until(next);
    }
}

// The watched channels only, as many as fit 79 characters: "[12 s] port
// 8800, 2 phones | ch0 1+0 13fps | ch2 0+1 10fps | lost 0", then "+N more".
void PrintShortStatus(long second, int channelCount, int port) {
    constexpr size_t kWidth = 79;
    // Room for the widest note about channels left out: 11 characters without the terminating
    // zero.
    constexpr size_t kMoreRoom = sizeof(" | +36 more") - 1;
    uint32_t phones = 0;
    uint64_t lost = 0;
    std::vector<std::string> parts;
    for (int ch = 0; ch < channelCount; ++ch) {
        MobileChannelStats stats{};
        if (library.Mobile_GetChannelStats(ch, &stats, sizeof(stats)) != 0) continue;
        // Added before the viewer test, so losses on a channel nobody watches any longer still
        // count in the total.
        lost += stats.framesLost;
        const uint32_t viewers = stats.viewersLocal + stats.viewersRemote;
        if (viewers == 0) continue;
        phones += viewers;
        char part[64];
        std::snprintf(part, sizeof(part), " | ch%d %u+%u %dfps", ch, stats.viewersLocal,
                      stats.viewersRemote, channels[ch].fps.load());
        parts.push_back(part);
    }
    char head[80], tail[40];
    std::snprintf(head, sizeof(head), "[%ld s] %s %d, %u phone%s", second,
                  library.GetServerState() == 1 ? "port" : "not serving, port", port, phones,
                  phones == 1 ? "" : "s");
    std::snprintf(tail, sizeof(tail), " | lost %llu", static_cast<unsigned long long>(lost));
    std::string line = head;
    size_t shown = 0;
    for (; shown < parts.size(); ++shown) {
        const bool last = shown + 1 == parts.size();
        // Unless this is the last part, room is kept for the "+N more" note. With a 26-character
        // head, 16-character parts, a 9-character tail and four watched channels, the sums are
        // 26+16+11+9 = 62 and 42+16+11+9 = 78, which fit, then 94, which does not. Two are shown,
        // then "+2 more".
        if (line.size() + parts[shown].size() + (last ? 0 : kMoreRoom) + std::strlen(tail) > kWidth) {
            break;
        }
        line += parts[shown];
    }
    if (shown < parts.size()) line += " | +" + std::to_string(parts.size() - shown) + " more";
    line += tail;
    // Taken once the line is complete, so the library's log thread waits for the printing but not
    // for the statistics calls.
    std::lock_guard<std::mutex> hold(outputLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Per channel what the library counts, and what this host applies and
// encodes; the library's counts need no counting of our own.
void PrintStatus(long second, int channelCount, int port) {
    // Used in turn for the head, each channel and the totals; each is appended to the line before
    // the next overwrites it.
    char part[200];
    std::snprintf(part, sizeof(part), "[%ld s] serving %d port %d", second,
                  library.GetServerState(), port);
    std::string line = part;
    uint64_t requests = 0, stored = 0, dropped = 0, refused = 0, sent = 0, lost = 0, detached = 0;
    uint32_t notServing = 0, oversized = 0;
    for (int ch = 0; ch < channelCount; ++ch) {
        Channel& c = channels[ch];
        MobileChannelStats stats{};
        // When the call fails, the channel is still listed, with "-" for its viewers and "main"
        // for its level.
        const bool known = library.Mobile_GetChannelStats(ch, &stats, sizeof(stats)) == 0;
        const uint64_t bytes = c.bytes.load();
        // Bytes since the last status line, as kbit: 64000 bytes give 512. It reads as a rate
        // because Serve prints about once a second; the time actually passed is not measured here.
        const uint64_t kbits = (bytes - c.bytesAtLastStatus) * 8 / 1000;
        c.bytesAtLastStatus = bytes;
        const uint64_t sentKbits = (stats.bytesSent - c.sentBytesAtLastStatus) * 8 / 1000;
        const uint64_t sentFrames = stats.framesSent - c.sentFramesAtLastStatus;
        c.sentBytesAtLastStatus = stats.bytesSent;
        c.sentFramesAtLastStatus = stats.framesSent;
        const std::string viewers = known ? std::to_string(stats.viewersLocal) + "+" +
                                                std::to_string(stats.viewersRemote)
                                          : "-";
        // The level is the one the library reports, while the fps and kbit/s are those this host
        // applies. The two can differ for a moment, until the channel's thread has acted on a
        // call.
        std::snprintf(part, sizeof(part), " | ch%d v%s %s %dfps %dk enc %lluk sent %llu %lluk",
                      ch, viewers.c_str(), LevelName(known ? stats.level : -1).c_str(),
                      c.fps.load(), c.kbps.load(), static_cast<unsigned long long>(kbits),
                      static_cast<unsigned long long>(sentFrames),
                      static_cast<unsigned long long>(sentKbits));
        line += part;
        // These are summed as the library gives them, so the figures at the line's end are running
        // totals, unlike the per-second figures above.
        requests += stats.keyFrameRequests;
        stored += stats.framesStored;
        dropped += stats.framesDropped;
        refused += stats.framesRefused;
        sent += stats.framesSent;
        lost += stats.framesLost;
        detached += stats.viewersDetached;
        notServing += c.notServing;
        oversized += c.oversized;
    }
    std::snprintf(part, sizeof(part),
                  " | key requests %llu | frames stored %llu dropped %llu refused %llu sent %llu"
                  " lost %llu | detached %llu",
                  static_cast<unsigned long long>(requests), static_cast<unsigned long long>(stored),
                  static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(refused),
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(detached));
    line += part;
    // These two come from this host's own counters and appear only when there is something to
    // tell.
    if (notServing > 0) line += " not serving " + std::to_string(notServing);
    if (oversized > 0) line += " oversized " + std::to_string(oversized);
    std::lock_guard<std::mutex> hold(outputLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void SendRelay(const RelayOption& relay) {
    RelayRequest request;
    // Zeroes the bytes after a short address and the unused channel places, which the copies below
    // do not touch.
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.address, relay.address.data(), relay.address.size());
    request.port = relay.port;
    // What the endpoint makes of these is its own; recognisable values let
    // it show that they came through.
    for (uint32_t i = 0; i < 8; ++i) request.registrationData[i] = 0x484F5300u + i;  // "HOS" + i
    request.listedChannels = static_cast<uint8_t>(relay.channels.size());
    std::memcpy(request.channels, relay.channels.data(), relay.channels.size());
    // The result is printed but not acted on: a refused request does not end the run. Called
    // without a null test, because StartLibrary has made sure the function exists when there are
    // relays.
    const int32_t result = library.Mobile_SetMobileRelayReq(&request);
    std::string list;
    for (uint8_t ch : relay.channels) {
        if (!list.empty()) list += ',';
        list += std::to_string(ch);
    }
    std::printf("host_sim: relay request to %s:%u for channel %s: %d\n", relay.address.c_str(),
                relay.port, list.c_str(), result);
    std::fflush(stdout);
}

std::string PhoneClientPath(const char* argv0) {
    // Started as "bin/host_sim" this gives "bin/phone_client"; started by bare name, the folder is
    // empty and the current one is used. The path serves the hint Serve prints.
    const auto folder = std::filesystem::path(argv0).parent_path();
    return ((folder.empty() ? std::filesystem::path(".") : folder) / "phone_client").string();
}

// What the phases of a run hand on to each other.
struct Run {
    Options options;
    // One copy shared by all replaying channels through a pointer. It must not change or go away
    // until Serve has joined their threads.
    std::vector<std::vector<uint8_t>> replayFrames;
    std::string libraryPath;
    std::string phoneClient;
    // Opened by Prepare, written by channel 0's thread and closed by main after Serve has
    // returned, when no thread can still write to it.
    FILE* record = nullptr;
};

// Reads the replay and makes the given paths absolute, then moves into the
// host's folder, so that paths relative to the start stay valid. Returns 0,
// or the exit code.
int Prepare(const char* argv0, Run* run) {
    const Options& options = run->options;
    std::string error;
    // Read before the move into --dir, so the path is taken relative to where the program was
    // started. The record file below is opened early for the same reason.
    if (!options.replay.empty() && !LoadAnnexB(options.replay, &run->replayFrames, &error)) {
        std::fprintf(stderr, "host_sim: %s\n", error.c_str());
        return 2;
    }
    run->libraryPath = options.library.empty() ? DefaultPluginPath(argv0)
                                               : std::filesystem::absolute(options.library).string();
    run->phoneClient = std::filesystem::absolute(PhoneClientPath(argv0)).string();
    if (!options.record.empty()) {
        run->record = std::fopen(options.record.c_str(), "wb");
        if (run->record == nullptr) {
            std::fprintf(stderr, "host_sim: cannot write %s\n", options.record.c_str());
            return 2;
        }
    }
    if (!options.directory.empty()) {
        std::error_code failed;
        std::filesystem::create_directories(options.directory, failed);
        // Overwrites the result of making the folders, so what decides is whether the folder can
        // be entered.
        std::filesystem::current_path(options.directory, failed);
        if (failed) {
            std::fprintf(stderr, "host_sim: cannot enter %s: %s\n", options.directory.c_str(),
                         failed.message().c_str());
            return 2;
        }
    }
    return 0;
}

// The host's files, then the library loaded, given its procedures and
// started. Returns 0, or the exit code with the library unloaded.
int StartLibrary(const Run& run) {
    const Options& options = run.options;
    std::string error;
    // Comes before the library starts, so that it finds the port and the users in place.
    if (!PrepareFiles(options)) return 1;
    if (!LoadPlugin(run.libraryPath, &library, &error)) {
        std::fprintf(stderr, "host_sim: %s\n", error.c_str());
        return 1;
    }
    // A library may load without this procedure. It is required just when --relay was given, and
    // checked before InitMobileDll so that nothing has to be shut down on failure.
    if (!options.relays.empty() && library.Mobile_SetMobileRelayReq == nullptr) {
        std::fprintf(stderr, "host_sim: %s has no Mobile_SetMobileRelayReq for --relay\n",
                     run.libraryPath.c_str());
        UnloadPlugin(&library);
        return 1;
    }
    // Set before InitMobileDll, so the lines of the library's start are printed too. The two
    // procedures below are also in place before its threads can ask for anything.
    if (options.logLevel != MOBILE_LOG_OFF) library.Mobile_SetLogProc(OnLogLine, options.logLevel);
    library.Mobile_SetMakeIFrameEx(OnMakeIFrame);
    library.Mobile_SetIBPSubStreamEx(OnIBPSubStream);
    library.SetChannelCount(options.channels);
    const int32_t started = library.InitMobileDll();
    if (started != MOBILE_INIT_OK) {
        std::fprintf(stderr, "host_sim: InitMobileDll failed: %d\n", started);
        UnloadPlugin(&library);
        return 1;
    }
    std::printf("host_sim: %s loaded, %d channels of %dx%d, %s, in %s\n", run.libraryPath.c_str(),
                options.channels, options.main.width, options.main.height,
                options.replay.empty() ? "x264" : ("replaying " + options.replay).c_str(),
                std::filesystem::current_path().string().c_str());
    std::fflush(stdout);
    return 0;
}

// Feeds every channel and prints the status lines until the run time is
// up, a signal comes or a channel fails; the channel threads have ended on
// return.
void Serve(const Run& run) {
    const Options& options = run.options;
    std::vector<std::thread> threads;
    // One start time for all channels, so --pause begins and ends together on each of them.
    const auto start = Clock::now();
    for (int ch = 0; ch < options.channels; ++ch) {
        // The options and the replay are handed over by reference and by pointer, which is sound
        // because the threads are joined before this function returns. Channel 0 alone gets the
        // record file, so it has a single writer.
        threads.emplace_back(RunChannel, ch, std::cref(options),
                             options.replay.empty() ? nullptr : &run.replayFrames,
                             ch == 0 ? run.record : nullptr, start);
    }
    bool announced = false, warned = false;
    long nextStatus = 1;
    // Read from the file because the option may be -1 or 0, which name no port. It is read again
    // once the library serves.
    int port = static_cast<int>(GetIniInt(kConfigPath, kPortSection, kPortKey, 0));
    while (signalled == 0 && !stopping) {
        // Sets how soon a signal, a failed channel or the end of the run time is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto elapsed = Clock::now() - start;
        // True once per run: the port is announced and the relay requests go out at the first
        // sight of the library serving, not before.
        if (!announced && library.GetServerState() == 1) {
            announced = true;
            port = static_cast<int>(GetIniInt(kConfigPath, kPortSection, kPortKey, 0));
            std::printf(
                "host_sim: serving phones on port %d; watch channel 0 with:\n"
                "  %s watch 127.0.0.1:%d 0 --out channel0.h264 --snapshot channel0.png"
                " --seconds 10\n",
                port, run.phoneClient.c_str(), port);
            std::fflush(stdout);
            for (const auto& relay : options.relays) SendRelay(relay);
        } else if (!announced && !warned && elapsed > std::chrono::seconds(3)) {
            warned = true;
            std::printf("host_sim: the library does not serve yet (is port %d taken?)\n", port);
        }
        const long second =
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        if (second >= nextStatus) {
            if (options.status == StatusForm::kFull) PrintStatus(second, options.channels, port);
            if (options.status == StatusForm::kShort) {
                PrintShortStatus(second, options.channels, port);
            }
            // Set from the current second, not raised by one, so seconds missed in a stall are
            // skipped: a line due at 5 but printed at 7 is followed by one at 8.
            nextStatus = second + 1;
        }
        if (options.seconds > 0 && second >= options.seconds) break;
    }
    // Must come before the joins: after a signal or the end of the run time nothing else has told
    // the channel threads to leave their loops.
    stopping = true;
    for (auto& thread : threads) thread.join();
}

// Takes the library down as a host does before it unloads it.
void StopLibrary() {
    std::printf("host_sim: stopping\n");
    std::fflush(stdout);
    // The calls into this host are taken back before the library is torn down. The log procedure
    // stays until DestroyMobileDll has returned, so its last lines still print. Serve must have
    // returned first, since the channel threads call into the library until they are joined.
    library.Mobile_SetMakeIFrameEx(nullptr);
    library.Mobile_SetIBPSubStreamEx(nullptr);
    library.DestroyMobileDll();
    library.Mobile_SetLogProc(nullptr, MOBILE_LOG_OFF);
    UnloadPlugin(&library);
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    const int parsed = ParseOptions(argc, argv, &run.options);
    // Help counts as success and exits with 0; bad arguments exit with 2.
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    if (const int failed = Prepare(argv[0], &run); failed != 0) return failed;
#ifdef _WIN32
    // The host starts Winsock before it starts the library.
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "host_sim: WSAStartup failed\n");
        return 1;
    }
#endif
    // Installed before the library starts. A signal during the start is remembered, and Serve sees
    // it at its first test and winds the run down in order.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (const int failed = StartLibrary(run); failed != 0) return failed;
    Serve(run);
    StopLibrary();
    if (run.record != nullptr) std::fclose(run.record);
#ifdef _WIN32
    WSACleanup();
#endif
    return 0;
}
