// The relay endpoint.
#include "gateway/source/relay_endpoint.h"

#include <algorithm>

#include "gateway/log/gateway_log.h"
#include "gateway/source/frame_stream.h"
#include "phone/phone_requests.h"
#include "phone/stream_reader.h"
#include "wire/byte_order.h"
#include "wire/relay_registration.h"

namespace {

// Covers the whole registration, counted from the start of the connection's thread, however many
// receives it takes.
constexpr auto kReplyTime = std::chrono::seconds(3);
// Channels 0 to 35 pass; 36 is the first one refused.
constexpr uint32_t kChannelLimit = 36;
// The endpoint's answer to the relay registration.
constexpr size_t kRegistrationReplySize = 16;
constexpr uint32_t kRegistrationReplyCode = 1005;
// The library takes the answer with one receive: the StartRequest must not
// arrive with it.
constexpr auto kAnswerGap = std::chrono::milliseconds(300);
// Tiles of relays, live or gone for less than the relay-gone time: with the
// hub's bound on held bytes, this bounds what registrations can cost.
constexpr size_t kMaxRelayTiles = 128;
// Refusals and closings come as fast as an outsider connects: about a line
// a second each, with the count of the rest.
constexpr LogThrottle kRefusalLines{"refusals", 5, 1};
constexpr LogThrottle kClosingLines{"connections closed for others", 5, 1};

}  // namespace

RelayEndpoint::RelayEndpoint(TileHub* hub, const std::atomic<bool>* stop)
    : hub_(hub), stop_(stop) {}

// Join waits but does not raise the stop flag, so the flag must be set before destruction or this
// blocks. The threads use this object's members and have to end before those go.
RelayEndpoint::~RelayEndpoint() { Join(); }

bool RelayEndpoint::Start(const RelayOptions& options, std::string* error) {
    options_ = options;
    if (!listener_.Listen(options.address, options.port, error)) return false;
    // Read back from the socket, because options.port may be 0 and the port is then known only
    // after Listen.
    port_ = listener_.port();
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// Waiting for the acceptor is enough: it joins the connection threads before it ends. The joinable
// test allows a second call, and a call when Start failed.
void RelayEndpoint::Join() {
    if (acceptor_.joinable()) acceptor_.join();
}

// Accept waits for one kSourcePoll at a time, so ended threads are collected and gone tiles
// removed even while nobody connects.
void RelayEndpoint::AcceptLoop() {
    while (!*stop_) {
        // Each ended thread is joined before its entry is dropped or overwritten, since assigning
        // over or destroying a joinable std::thread terminates the program. The join is short:
        // done is the last thing a thread sets.
        served_.erase(std::remove_if(served_.begin(), served_.end(),
                                     [](Served& s) {
                                         if (!s.flags->done) return false;
                                         s.thread.join();
                                         return true;
                                     }),
                      served_.end());
        RemoveGone();
        auto connection = std::make_unique<Connection>();
        std::string peer, error;
        if (!listener_.Accept(connection.get(), Clock::now() + kSourcePoll, &peer, &error))
            continue;
        const std::string host = peer.substr(0, peer.rfind(':'));
        if (!options_.allow.empty() && !InRanges(options_.allow, host)) {
            GatewayLog("relay", kRefusalLines, "refused " + peer + ": not on the --relay-allow list");
            continue;
        }
        if (!TakeSlot(host, peer)) continue;
        auto flags = std::make_shared<Flags>();
        // Ownership moves to the new thread, which wraps the pointer in a unique_ptr again for
        // Serve.
        Connection* raw = connection.release();
        served_.push_back(Served{std::thread([this, raw, peer, flags] {
                                     Serve(std::unique_ptr<Connection>(raw), peer, flags.get());
                                     // Set after Serve has returned and its connection is
                                     // destroyed, so an entry marked done holds no socket any
                                     // more.
                                     flags->done = true;
                                 }),
                                 flags, host, peer, Clock::now()});
    }
    for (auto& s : served_) s.thread.join();
    served_.clear();
}

// Runs on the acceptor's thread. Checking and removing happen under one lock, so a recorder that
// returns meanwhile either finds its old tile still there or registers a fresh one. Names are
// copied out first, because erasing destroys them and the logging waits until the lock is
// released.
void RelayEndpoint::RemoveGone() {
    std::vector<std::pair<std::string, int>> gone;
    {
        MutexLock hold(mutex_);
        const auto now = Clock::now();
        for (auto it = feeds_.begin(); it != feeds_.end();) {
            if (!it->second.live && now - it->second.goneAt >= options_.limits.relayGone) {
                gone.emplace_back(it->first, it->second.tile);
                hub_->RemoveTile(it->second.tile);
                it = feeds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, tile] : gone) {
        GatewayLog("relay", "tile " + id + " removed: its recorder has been gone for " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   options_.limits.relayGone)
                                                   .count()) +
                                " s");
    }
}

// Needs no lock, as served_ is touched by the acceptor's thread alone. held and holders are filled
// in step, so the victim's index in one finds its entry in the other.
bool RelayEndpoint::TakeSlot(const std::string& host, const std::string& peer) {
    std::vector<RelayHolder> held;
    std::vector<Served*> holders;
    for (Served& s : served_) {
        // An evicted connection may still be winding down, but its slot is already given away;
        // counting it again could close a second one needlessly.
        if (s.flags->evicted || s.flags->done) continue;
        held.push_back({s.host, s.flags->registered, s.opened});
        holders.push_back(&s);
    }
    const RelaySlotChoice choice = ChooseRelaySlot(held, host, options_.slots);
    if (!choice.admitted) {
        GatewayLog("relay", kRefusalLines, "refused " + peer + ": " + choice.refusal);
        return false;
    }
    if (choice.victim >= 0) {
        Served& gone = *holders[static_cast<size_t>(choice.victim)];
        // Nothing is closed here: the victim's own thread sees the flag between receive slices or
        // while streaming, and ends itself.
        gone.flags->evicted = true;
        // Counted over held, so the victim is included and the newcomer is not.
        const auto count = std::count_if(held.begin(), held.end(),
                                         [&gone](const RelayHolder& h) { return h.host == gone.host; });
        GatewayLog("relay", kClosingLines,
                   "closed " + gone.peer + (gone.flags->registered ? "" : " (not registered)") +
                       ", one of " + gone.host + "'s " + std::to_string(count) +
                       " connections, beyond its share of " +
                       std::to_string(options_.slots.share) + ", for " + peer);
    }
    return true;
}

void RelayEndpoint::Serve(std::unique_ptr<Connection> connection, const std::string& peer,
                          Flags* flags) {
    uint8_t registration[kRegistrationSize];
    // In slices, so that a connection that lost its slot ends soon.
    const auto until = Clock::now() + kReplyTime;
    size_t have = 0;
    // TCP may deliver the registration in pieces, so have adds them up until the array is full.
    while (have < sizeof(registration) && !flags->evicted && !*stop_ && Clock::now() < until) {
        const int got = connection->Receive(registration + have, sizeof(registration) - have,
                                            std::min(until, Clock::now() + kSourcePoll));
        // An empty slice goes round again to recheck the flags and the deadline; other results of
        // zero or less end the wait, and the size check below then refuses.
        if (got == Connection::kTimedOut) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    if (flags->evicted || *stop_) return;
    if (have != sizeof(registration) || GetU32(registration, 0) != kRegistrationCode) {
        GatewayLog("relay", kRefusalLines, peer + " sent no registration");
        return;
    }
    // Set before the channel and size are checked; TakeSlot reads it when it weighs whose slot to
    // give up.
    flags->registered = true;
    const uint32_t channel = GetU32(registration, kRegistrationChannelOffset);
    const uint32_t width = GetU32(registration, kRegistrationWidthOffset);
    const uint32_t height = GetU32(registration, kRegistrationHeightOffset);
    if (channel >= kChannelLimit) {
        GatewayLog("relay", kRefusalLines,
                   peer + " registered channel " + std::to_string(channel) + ", out of range");
        return;
    }
    if (!PlausiblePictureSize(width, height)) {
        GatewayLog("relay", kRefusalLines, peer + " registered channel " + std::to_string(channel) + " at " +
                                std::to_string(width) + "x" + std::to_string(height) +
                                ", a size no stream can have");
        return;
    }
    const std::string host = peer.substr(0, peer.rfind(':'));
    const std::string id = "relay-" + host + "-" + std::to_string(channel);
    // One flag object per connection: its value tells this thread to stop, and its identity later
    // shows whether the feed is still this connection's.
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    int tile = -1;
    uint64_t source = 0;
    {
        MutexLock hold(mutex_);
        auto found = feeds_.find(id);
        // A known id passes even at the limit, since it adds no tile. The check must precede
        // feeds_[id], which inserts an entry.
        if (found == feeds_.end() && feeds_.size() >= kMaxRelayTiles) {
            GatewayLog("relay", kRefusalLines,
                       "refused " + peer + ": " + std::to_string(kMaxRelayTiles) +
                           " relay tiles already");
            return;
        }
        Feed& feed = feeds_[id];
        if (feed.tile < 0) {
            feed.tile =
                hub_->AddTile(id, "Relay channel " + std::to_string(channel) + " (" + host + ")");
        }
        // A new feed has no flag object yet; live being false keeps the null pointer from being
        // followed.
        if (feed.live) {
            *feed.replaced = true;
            GatewayLog("relay", "channel " + std::to_string(channel) + " from " + peer +
                                    " replaces " + feed.peer);
        }
        // From here on the hub takes the new connection's frames only.
        source = hub_->Connected(feed.tile, width, height);
        feed.peer = peer;
        feed.replaced = replaced;
        feed.live = true;
        tile = feed.tile;
    }
    uint8_t answer[kRegistrationReplySize] = {};
    PutU32(answer, 0, kRegistrationReplyCode);
    std::string why;
    // The same options build the request and choose how the frames are read, so the two cannot
    // disagree.
    const StreamOptions streamOptions{2, 0};
    if (connection->Send(answer, sizeof(answer), &why)) {
        PauseUnlessStopped(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerGap),
                           stop_);
        MessageBuffer start = {};
        if (connection->Send(
                start, BuildRelayStartRequest(start, kMessageBufferSize, streamOptions), &why)) {
            GatewayLog("relay", "channel " + std::to_string(channel) + " from " + peer + ", " +
                                    std::to_string(width) + "x" + std::to_string(height));
            why = StreamFrames(connection.get(), IsCompact(streamOptions.clientVersion), hub_, tile,
                               source, options_.limits.frameLimit, stop_, [&replaced, flags] {
                                   if (*replaced) return std::string("replaced");
                                   if (flags->evicted) {
                                       return std::string("its slot went to another recorder");
                                   }
                                   return std::string();
                               });
        }
    }
    if (*stop_) return;
    {
        MutexLock hold(mutex_);
        const auto found = feeds_.find(id);
        // Compares the pointers, not the flags' values. After a takeover the feed holds the newer
        // connection's flag and must stay live; it may also have been removed altogether.
        if (found != feeds_.end() && found->second.replaced == replaced) {
            found->second.live = false;
            found->second.goneAt = Clock::now();
        }
    }
    hub_->Lost(tile, source, why);
    GatewayLog("relay", "channel " + std::to_string(channel) + " from " + peer + ": " +
                            (*replaced ? std::string("closed, a newer connection feeds its tile")
                                       : "lost: " + why));
}
