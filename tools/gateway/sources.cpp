// Phone source and relay endpoint.
#include "gateway/sources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "buffering/frame_types.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "phone/stream_reader.h"
#include "wire/byte_order.h"
#include "wire/relay_registration.h"

namespace {

// Feeds video frames into the TileHub from two directions: PhoneSource dials out with one thread
// per channel, and RelayEndpoint accepts connections and gives each a thread. After their
// different handshakes both run Stream, which receives bytes and lets Feed cut them into frames
// for one tile. A tile is reported Connected before its frames and Lost with a reason afterwards,
// unless the stop flag ended it. The owner raises that shared flag; Join just waits, so it has to
// be raised first.
constexpr auto kConnectTime = std::chrono::seconds(3);
constexpr auto kReplyTime = std::chrono::seconds(3);
// The longest single wait in Pause, Stream and AcceptLoop, and so how late these notice the stop
// flag.
constexpr auto kPoll = std::chrono::milliseconds(250);
// A library that sends nothing for this long has lost the channel.
constexpr auto kSilenceLimit = std::chrono::seconds(10);
// The waits double from here to the last value: 500, 1000, 2000, 4000, then 8000 ms for each
// further failure.
constexpr auto kBackoffFirst = std::chrono::milliseconds(500);
constexpr auto kBackoffLast = std::chrono::milliseconds(8000);
// A connection that streamed this long starts the back-off afresh.
constexpr auto kSteadyStream = std::chrono::seconds(5);
constexpr size_t kReceiveBuffer = 1 << 16;
constexpr int kChannelLimit = 36;

// The endpoint's answer to the relay registration.
constexpr size_t kRegistrationReplySize = 16;
constexpr uint32_t kRegistrationReplyCode = 1005;
// The library takes the answer with one receive: the StartRequest must not
// arrive with it.
constexpr auto kAnswerGap = std::chrono::milliseconds(300);
constexpr int kMaxRelayConnections = 64;

// Sleeps for d unless the stop flag rises first.
void Pause(std::chrono::milliseconds d, const std::atomic<bool>* stop) {
    const auto end = Clock::now() + d;
    while (!*stop && Clock::now() < end) {
        // Sleeping in slices of kPoll keeps the stop flag in view; the smaller of the slice and
        // the time left keeps the last one from overshooting.
        std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, end - Clock::now()));
    }
}

// Hands every whole frame of the bytes but the side frames to the tile,
// stepping over command replies; false, with the reason, once the stream is
// corrupt and the connection of no further use.
bool Feed(PhoneStreamReader* reader, const uint8_t* data, size_t size, TileHub* hub, int tile,
          std::string* error) {
    while (size > 0) {
        size_t used = 0;
        // One receive may hold several frames or part of one. ReadStream reports how many bytes it
        // used, and the reader keeps the unfinished part for the next call.
        const StreamEvent event = ReadStream(reader, data, size, &used);
        data += used;
        size -= used;
        if (event == StreamEvent::kError) {
            *error = StreamErrorText(reader->error);
            return false;
        }
        const FrameAssembler& frame = reader->assembler;
        if (event == StreamEvent::kFrame && !IsSideKind(frame.frame.kind)) {
            // The hub gets the payload without the frame header. It is handed over before the next
            // ReadStream call, which works on the same assembler.
            hub->Frame(tile, frame.image + kFrameHeaderSize, frame.length - kFrameHeaderSize);
        }
    }
    return true;
}

// Reads frames off a started viewing connection into the tile until the
// stream ends; returns why it ended.
std::string Stream(Connection* connection, bool compact, TileHub* hub, int tile,
                   const std::atomic<bool>* stop) {
    // A fresh reader for each connection, so that half a frame from a lost one is not joined to
    // the start of the next.
    auto reader = std::make_unique<PhoneStreamReader>();
    StartStreamReader(reader.get(), compact);
    std::vector<uint8_t> buffer(kReceiveBuffer);
    auto lastData = Clock::now();
    while (!*stop) {
        const int got = connection->Receive(buffer.data(), buffer.size(), Clock::now() + kPoll);
        if (got == Connection::kTimedOut) {
            // A timed-out receive is normal every 250 ms; the stream counts as dead once these add
            // up to more than the silence limit since the last bytes.
            if (Clock::now() - lastData > kSilenceLimit) return "nothing from the recorder for 10 s";
            continue;
        }
        if (got == Connection::kClosed) {
            return InsideMessage(*reader) ? "the recorder closed the stream in the middle of a frame"
                                          : "the recorder closed the stream";
        }
        if (got < 0) return std::string("receive failed: ") + std::strerror(errno);
        lastData = Clock::now();
        std::string error;
        if (!Feed(reader.get(), buffer.data(), static_cast<size_t>(got), hub, tile, &error)) {
            return error;
        }
    }
    // Neither caller reports this text, since both check the stop flag before they call Lost.
    return "stopped";
}

// The channel count a login verdict carries; 0 when refused.
int ChannelsOfVerdict(int32_t verdict) {
    // Two forms carry a count. From 201000 up it is the excess: 201016 means 16 channels. Below
    // that the hundreds hold it, provided the last two digits are an even code from 2 to 58: 1602
    // means 16, while 1603 gives 0. A negative verdict leaves a remainder below 2 and also gives
    // 0.
    if (verdict >= 201000) return verdict - 201000;
    if (verdict == 101000) return 0;
    const int code = verdict % 100;
    if (code < 2 || code % 2 != 0 || code > 58) return 0;
    return verdict / 100;
}

}  // namespace

bool ParseChannelList(const std::string& text, std::vector<int>* channels) {
    channels->clear();
    size_t at = 0;
    // The <= lets a trailing comma produce one more, empty item, so "0,2," is refused, as is an
    // empty text.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        // The empty test is needed because strtol reads "" as 0 with nothing left over, which
        // would pass as channel 0. Numbers too big for a long are clamped and fail the limit.
        if (item.empty() || *end != '\0' || value < 0 || value >= kChannelLimit) return false;
        // Repeats are dropped and the first order kept, "2,0,2" giving 2 and 0; a repeat would
        // otherwise start a second thread and tile for the channel.
        if (std::find(channels->begin(), channels->end(), value) == channels->end()) {
            channels->push_back(static_cast<int>(value));
        }
        at = comma + 1;
    }
    return !channels->empty();
}

// The options are copied, since Start may fill in the channels, but the hub and the stop flag are
// kept as pointers and must outlive the threads.
PhoneSource::PhoneSource(TileHub* hub, const PhoneSourceOptions& options,
                         const std::atomic<bool>* stop)
    : hub_(hub), options_(options), stop_(stop) {}

PhoneSource::~PhoneSource() { Join(); }

bool PhoneSource::Start(std::string* error) {
    auto backoff = kBackoffFirst;
    // Runs just when no channels were given, and blocks the caller until a login answers or the
    // stop flag rises. No connection or no usable reply is retried with back-off; a refusal ends
    // it at once, as the same login would be sent again.
    while (options_.channels.empty()) {
        if (*stop_) {
            *error = "stopped before the recorder told its channels";
            return false;
        }
        Connection connection;
        std::string why;
        if (connection.Connect(options_.host, options_.port, "", Clock::now() + kConnectTime,
                               &why)) {
            MessageBuffer request = {};
            const uint32_t size = BuildLoginRequest(request, kMessageBufferSize, options_.user,
                                                    options_.password);
            LoginReplyBuffer reply;
            LoginReplyFields fields;
            if (connection.Send(request, size, &why) &&
                connection.ReceiveAll(reply, sizeof(reply), Clock::now() + kReplyTime) ==
                    static_cast<int>(sizeof(reply)) &&
                ParseLoginReply(reply, sizeof(reply), &fields)) {
                // The cap holds the count to the range that ParseChannelList and the relay also
                // accept, channels 0 to 35.
                const int count = std::min(ChannelsOfVerdict(fields.verdict), kChannelLimit);
                if (count <= 0) {
                    *error = "the recorder refused the login of " + options_.user +
                             " (verdict " + std::to_string(fields.verdict) + ")";
                    return false;
                }
                for (int c = 0; c < count; ++c) options_.channels.push_back(c);
                break;
            }
            why = "no login reply";
        }
        std::fprintf(stderr, "gateway: recorder %s:%u: %s; trying again\n", options_.host.c_str(),
                     options_.port, why.c_str());
        Pause(std::chrono::duration_cast<std::chrono::milliseconds>(backoff), stop_);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffLast);
    }
    for (const int channel : options_.channels) {
        const int tile = hub_->AddTile(std::to_string(channel), "Channel " + std::to_string(channel));
        // The channel and tile are captured by value because the loop moves on while the thread
        // starts; this is captured too, so the object must stay until Join.
        threads_.emplace_back([this, channel, tile] { Watch(channel, tile); });
    }
    return true;
}

void PhoneSource::Join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Clearing makes a second Join, such as the destructor's after an explicit one, do nothing.
    threads_.clear();
}

void PhoneSource::Watch(int channel, int tile) {
    // The reader has to expect the form that the open request asks for, so both go by the same
    // client version.
    const bool compact = IsCompact(options_.clientVersion);
    std::chrono::milliseconds backoff = kBackoffFirst;
    while (!*stop_) {
        Connection connection;
        std::string why;
        const auto began = Clock::now();
        if (connection.Connect(options_.host, options_.port, "", began + kConnectTime, &why)) {
            MessageBuffer request = {};
            const uint32_t size = BuildOpenRequest(request, kMessageBufferSize, channel,
                                                   StreamOptions{options_.clientVersion, 0});
            uint8_t reply[kOpenReplySize];
            OpenReplyFields opened{};
            MessageBuffer start = {};
            // The failed send has already filled in why, so the branch is empty on purpose: it
            // keeps the later steps from running.
            if (!connection.Send(request, size, &why)) {
            } else if (connection.ReceiveAll(reply, sizeof(reply), Clock::now() + kReplyTime) !=
                       static_cast<int>(sizeof(reply))) {
                why = "the recorder did not open channel " + std::to_string(channel);
            } else if (!ParseOpenReply(reply, sizeof(reply), &opened)) {
                why = "corrupt open reply";
            } else if (connection.Send(start, BuildStartRequest(start, kMessageBufferSize),
                                       &why)) {
                // The tile turns connected once the start request is out, with the size from the
                // open reply. Failures before this reach Lost below without a Connected.
                hub_->Connected(tile, opened.width, opened.height);
                std::printf("channel %d: streaming from %s:%u, %ux%u\n", channel,
                            options_.host.c_str(), options_.port, opened.width, opened.height);
                std::fflush(stdout);
                why = Stream(&connection, compact, hub_, tile, stop_);
            }
        }
        if (*stop_) break;
        hub_->Lost(tile, why);
        std::printf("channel %d: lost: %s\n", channel, why.c_str());
        std::fflush(stdout);
        // The reset comes before the pause, so a stream lost after a minute is retried after 500
        // ms, whatever the earlier failures had raised the wait to.
        if (Clock::now() - began > kSteadyStream) backoff = kBackoffFirst;
        Pause(backoff, stop_);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffLast);
    }
}

RelayEndpoint::RelayEndpoint(TileHub* hub, const std::atomic<bool>* stop)
    : hub_(hub), stop_(stop) {}

RelayEndpoint::~RelayEndpoint() { Join(); }

bool RelayEndpoint::Start(const std::string& address, uint16_t port, std::string* error) {
    if (!listener_.Listen(address, port, error)) return false;
    // Read back from the listener because port 0 lets the system choose; set before the acceptor
    // starts.
    port_ = listener_.port();
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void RelayEndpoint::Join() {
    // Waiting for the acceptor is enough: it joins the serving threads itself before it ends.
    if (acceptor_.joinable()) acceptor_.join();
}

void RelayEndpoint::AcceptLoop() {
    while (!*stop_) {
        // Finished threads are collected on every pass, even when nobody connects, as Accept gives
        // up after kPoll. This thread alone touches served_, so it needs no lock.
        served_.erase(std::remove_if(served_.begin(), served_.end(),
                                     [](Served& s) {
                                         if (!*s.done) return false;
                                         // The join must come before the entry is erased or
                                         // overwritten, because std::thread ends the program when
                                         // a joinable one is destroyed or assigned to. It returns
                                         // almost at once, as done is set last.
                                         s.thread.join();
                                         return true;
                                     }),
                      served_.end());
        auto connection = std::make_unique<Connection>();
        std::string peer, error;
        if (!listener_.Accept(connection.get(), Clock::now() + kPoll, &peer, &error)) continue;
        // Finished threads were removed above, so this counts roughly the live ones. The refused
        // connection is destroyed with its unique_ptr.
        if (served_.size() >= static_cast<size_t>(kMaxRelayConnections)) {
            std::printf("relay: refused %s: %d connections already\n", peer.c_str(),
                        kMaxRelayConnections);
            std::fflush(stdout);
            continue;
        }
        // The flag lives apart from its entry because the vector moves entries around while the
        // thread still holds the flag.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Ownership passes to the thread through the raw pointer; Serve receives it as a
        // unique_ptr again and the connection ends with that call.
        Connection* raw = connection.release();
        served_.push_back(Served{std::thread([this, raw, peer, done] {
                                     Serve(std::unique_ptr<Connection>(raw), peer);
                                     *done = true;
                                 }),
                                 done});
    }
    for (auto& s : served_) s.thread.join();
    served_.clear();
}

void RelayEndpoint::Serve(std::unique_ptr<Connection> connection, const std::string& peer) {
    uint8_t registration[kRegistrationSize];
    const int got = connection->ReceiveAll(registration, sizeof(registration),
                                           Clock::now() + kReplyTime);
    if (got != static_cast<int>(sizeof(registration)) ||
        GetU32(registration, 0) != kRegistrationCode) {
        std::printf("relay: %s sent no registration\n", peer.c_str());
        std::fflush(stdout);
        return;
    }
    const uint32_t channel = GetU32(registration, kRegistrationChannelOffset);
    // Checked before the hub hears of the connection, so a bad number creates no tile. The
    // comparison is unsigned, so values with the top bit set fail too.
    if (channel >= static_cast<uint32_t>(kChannelLimit)) {
        std::printf("relay: %s registered channel %u, out of range\n", peer.c_str(), channel);
        std::fflush(stdout);
        return;
    }
    // The prefix keeps relay tiles apart from the phone source's, whose ids are the bare channel
    // number.
    const std::string id = "relay-" + std::to_string(channel);
    // Cuts the port at the last colon, "host:5000" giving "host"; text without a colon stays
    // whole.
    const std::string host = peer.substr(0, peer.rfind(':'));
    const int tile = hub_->AddTile(id, "Relay channel " + std::to_string(channel) + " (" + host + ")");
    hub_->Connected(tile, GetU32(registration, kRegistrationWidthOffset),
                    GetU32(registration, kRegistrationHeightOffset));
    uint8_t answer[kRegistrationReplySize] = {};
    PutU32(answer, 0, kRegistrationReplyCode);
    std::string why;
    // The version is fixed here, and the same options build the start request and choose the form
    // the reader expects.
    const StreamOptions options{2, 0};
    if (connection->Send(answer, sizeof(answer), &why)) {
        Pause(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerGap), stop_);
        MessageBuffer start = {};
        if (connection->Send(start, BuildRelayStartRequest(start, kMessageBufferSize, options),
                             &why)) {
            std::printf("relay: channel %u from %s, %ux%u\n", channel, peer.c_str(),
                        GetU32(registration, kRegistrationWidthOffset),
                        GetU32(registration, kRegistrationHeightOffset));
            std::fflush(stdout);
            why = Stream(connection.get(), IsCompact(options.clientVersion), hub_, tile, stop_);
        }
    }
    if (*stop_) return;
    // Reached after a failed send as well as after a stream. Nothing here reconnects: a new
    // connection gets a new thread and registers the same id again.
    hub_->Lost(tile, why);
    std::printf("relay: channel %u from %s: lost: %s\n", channel, peer.c_str(), why.c_str());
    std::fflush(stdout);
}
