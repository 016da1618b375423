// The phone source.
#include "gateway/source/phone_source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/connection.h"
#include "gateway/log/gateway_log.h"
#include "gateway/source/frame_stream.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "phone/stream_reader.h"

namespace {

// Feeds one tile per recorder channel over the phone protocol. Start settles the channel list,
// from the options or from a login's verdict, then adds a tile and a thread running Watch for each
// channel. Watch waits until its tile is wanted, unless the channel is among the always ones, and
// calls WatchOnce, which connects, opens the channel and streams until something ends it. The text
// it returns steers Watch: empty means closed for want of viewers, anything else leads to a pause
// from NextBackoff. The stop flag must be up before Join, which waits for the threads but does not
// end them.
constexpr auto kConnectTime = std::chrono::seconds(3);
constexpr auto kReplyTime = std::chrono::seconds(3);
// A recorder that refuses a connect answers at once, so trying again soon
// costs it nothing and brings the tiles back as soon as it serves again;
// only connects that time out (a host gone from the network) back off
// further.
constexpr auto kBackoffFirst = std::chrono::milliseconds(500);
constexpr auto kBackoffRefused = std::chrono::milliseconds(1000);
constexpr auto kBackoffLast = std::chrono::milliseconds(8000);
// Channel numbers run from 0 to 35; a larger count from a login is cut to this.
constexpr int kChannelLimit = 36;

// The channel count a login verdict carries; 0 when refused.
int ChannelsOfVerdict(int32_t verdict) {
    // Examples: 201016 gives 16; 1602 has the even code 2 and gives 16; 1603 has an odd code and
    // gives 0.
    if (verdict >= 201000) return verdict - 201000;
    if (verdict == 101000) return 0;
    const int code = verdict % 100;
    if (code < 2 || code % 2 != 0 || code > 58) return 0;
    return verdict / 100;
}

// The wait before the next attempt, after one that took `took`.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds backoff, bool reached,
                                      bool streamed, Clock::duration took) {
    // Connects that time out wait 1000, 2000, 4000, then 8000 ms. One that fails in under 1.5 s
    // counts as refused and waits 1000, as does one that connected but did not stream.
    if (streamed) return kBackoffFirst;
    if (reached || took < kConnectTime / 2) return kBackoffRefused;
    return std::min<std::chrono::milliseconds>(std::max(backoff * 2, kBackoffRefused),
                                               kBackoffLast);
}

// One login's verdict; false, with why, when none came.
bool LoginVerdict(const PhoneSourceOptions& options, bool* reached, int32_t* verdict,
                  std::string* why) {
    Connection connection;
    *reached = connection.Connect(options.host, options.port, "", Clock::now() + kConnectTime, why);
    if (!*reached) return false;
    MessageBuffer request = {};
    const uint32_t size = BuildLoginRequest(request, kMessageBufferSize, options.user, options.password);
    LoginReplyBuffer reply;
    LoginReplyFields fields;
    if (connection.Send(request, size, why) &&
        connection.ReceiveAll(reply, sizeof(reply), Clock::now() + kReplyTime) ==
            static_cast<int>(sizeof(reply)) &&
        ParseLoginReply(reply, sizeof(reply), &fields)) {
        *verdict = fields.verdict;
        return true;
    }
    // A reason left by a failed send is kept; a short or unreadable reply gets this one.
    if (why->empty()) *why = "no login reply";
    return false;
}

// The channels the recorder serves, as any verdict of the ordinary form
// tells them, refused or not; -1 when it does not say.
int ServedChannels(int32_t verdict) {
    // Unlike ChannelsOfVerdict it does not look at the last two digits: 1603 tells 16 channels
    // here, though there it counts as refused.
    if (verdict >= 201000) return verdict - 201000;
    if (verdict == 101000 || verdict < 0) return -1;
    return verdict / 100;
}

}  // namespace

bool ParseChannelList(const std::string& text, std::vector<int>* channels) {
    channels->clear();
    size_t at = 0;
    // The bound includes size() so that a trailing comma yields an empty last item, which is
    // rejected, as is an empty text. "3,1,3" gives 3, 1: the order stays and repeats are dropped.
    // On false the list may hold the items read so far.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value < 0 || value >= kChannelLimit) return false;
        if (std::find(channels->begin(), channels->end(), value) == channels->end()) {
            channels->push_back(static_cast<int>(value));
        }
        at = comma + 1;
    }
    return !channels->empty();
}

PhoneSource::PhoneSource(TileHub* hub, const PhoneSourceOptions& options,
                         const std::atomic<bool>* stop)
    : hub_(hub), options_(options), stop_(stop) {}

PhoneSource::~PhoneSource() { Join(); }

bool PhoneSource::Start(std::string* error) {
    auto backoff = kBackoffFirst;
    // Blocks the caller until a verdict comes or the flag rises. A recorder that cannot be reached
    // is tried again, but a refused login ends Start at once. Channels given in the options skip
    // the login.
    while (options_.channels.empty()) {
        if (*stop_) {
            *error = "stopped before the recorder told its channels";
            return false;
        }
        std::string why;
        const auto began = Clock::now();
        bool reached = false;
        int32_t verdict = 0;
        if (LoginVerdict(options_, &reached, &verdict, &why)) {
            const int count = std::min(ChannelsOfVerdict(verdict), kChannelLimit);
            if (count <= 0) {
                *error = "the recorder refused the login of " + options_.user + " (verdict " +
                         std::to_string(verdict) + ")";
                return false;
            }
            for (int c = 0; c < count; ++c) options_.channels.push_back(c);
            break;
        }
        GatewayLog("source", "recorder " + options_.host + ":" + std::to_string(options_.port) +
                                 ": " + why + "; trying again");
        backoff = NextBackoff(backoff, reached, false, Clock::now() - began);
        PauseUnlessStopped(backoff, stop_);
    }
    for (const int channel : options_.channels) {
        const int tile =
            hub_->AddTile(std::to_string(channel), "Channel " + std::to_string(channel));
        // The thread uses this object's members, so the destructor joins it before they go.
        threads_.emplace_back([this, channel, tile] { Watch(channel, tile); });
    }
    return true;
}

void PhoneSource::Join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void PhoneSource::Watch(int channel, int tile) {
    const bool always =
        std::find(options_.always.begin(), options_.always.end(), channel) != options_.always.end();
    auto backoff = kBackoffFirst;
    Attempt attempt;
    while (!*stop_) {
        // Waits at most kSourcePoll, then looks at the stop flag again.
        if (!always && !hub_->AwaitWanted(tile, kSourcePoll)) continue;
        const auto began = Clock::now();
        // The rest of attempt lives on across rounds: the last source number, and what the login
        // told about the served channels.
        attempt.reached = attempt.streamed = false;
        const std::string why = WatchOnce(channel, tile, always, &attempt);
        if (*stop_) break;
        GatewayLog("source", "channel " + std::to_string(channel) +
                                 (why.empty() ? ": closed: nobody watches" : ": lost: " + why));
        if (why.empty()) continue;  // closed for want of viewers: no back-off
        backoff = NextBackoff(backoff, attempt.reached, attempt.streamed, Clock::now() - began);
        PauseUnlessStopped(backoff, stop_);
    }
}

std::string PhoneSource::WatchOnce(int channel, int tile, bool always, Attempt* attempt) {
    Connection connection;
    std::string why;
    attempt->reached =
        connection.Connect(options_.host, options_.port, "", Clock::now() + kConnectTime, &why);
    if (!attempt->reached) {
        // No stream has started in this attempt, so the loss is reported under the source number
        // kept from before.
        hub_->Lost(tile, attempt->source, why);
        return why;
    }
    MessageBuffer request = {};
    const uint32_t size = BuildOpenRequest(request, kMessageBufferSize, channel,
                                           StreamOptions{options_.clientVersion, 0});
    uint8_t reply[kOpenReplySize];
    OpenReplyFields opened{};
    MessageBuffer start = {};
    // Each failed step leaves its reason in why and falls through to the Lost at the end; once the
    // start request is sent, the branch returns by itself.
    if (!connection.Send(request, size, &why)) {
    } else if (connection.ReceiveAll(reply, sizeof(reply), Clock::now() + kReplyTime) !=
               static_cast<int>(sizeof(reply))) {
        why = "the recorder did not open channel " + std::to_string(channel);
        // A channel the recorder does not serve is closed without a reply:
        // its login tells the count, once per channel's watch.
        if (!attempt->askedServed) {
            // Variables of its own keep this login from changing the attempt's reached or the
            // reason in why.
            bool reached = false;
            int32_t verdict = 0;
            std::string ignored;
            // Set before the login, so a failed one is not repeated either.
            attempt->askedServed = true;
            if (LoginVerdict(options_, &reached, &verdict, &ignored)) {
                attempt->served = ServedChannels(verdict);
            }
        }
        // With 16 served, channel 16 is told that channels 0 to 15 exist. An unknown count, -1,
        // leaves the plain reason.
        if (attempt->served > 0 && channel >= attempt->served) {
            why = "the recorder serves channels 0 to " + std::to_string(attempt->served - 1) +
                  ", not " + std::to_string(channel);
        }
    } else if (!ParseOpenReply(reply, sizeof(reply), &opened)) {
        why = "corrupt open reply";
    } else if (connection.Send(start, BuildStartRequest(start, kMessageBufferSize), &why)) {
        // Set before a frame has come, so after any loss from here on the next wait is the
        // shortest, 500 ms.
        attempt->streamed = true;
        const uint64_t source = hub_->Connected(tile, opened.width, opened.height);
        attempt->source = source;
        GatewayLog("source", "channel " + std::to_string(channel) + ": streaming from " +
                                 options_.host + ":" + std::to_string(options_.port) + ", " +
                                 std::to_string(opened.width) + "x" +
                                 std::to_string(opened.height));
        auto lastWanted = Clock::now();
        const auto linger = options_.limits.linger;
        const auto unwatched = [this, tile, always, &lastWanted, linger]() -> std::string {
            // Asks without waiting, since this runs between receives. Each yes restarts the linger
            // time, so a viewer who returns within it finds the stream still open.
            if (always || hub_->AwaitWanted(tile, std::chrono::milliseconds(0))) {
                lastWanted = Clock::now();
            } else if (Clock::now() - lastWanted > linger) {
                return "nobody watches";
            }
            return std::string();
        };
        why = StreamFrames(&connection, IsCompact(options_.clientVersion), hub_, tile, source,
                           options_.limits.frameLimit, stop_, unwatched);
        // Compares with the text unwatched returns; the two must stay the same, or an unwatched
        // channel would be reported as lost and backed off.
        if (why == "nobody watches") {
            hub_->Idle(tile, source);
            return std::string();
        }
        hub_->Lost(tile, source, why);
        return why;
    }
    hub_->Lost(tile, attempt->source, why);
    return why;
}
