// The WebSocket session: one per WebSocket, over either kind of stream.
#include "gateway/web/ws_session.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "gateway/hub/tile_hub.h"
#include "gateway/log/gateway_log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A browser further behind than this waits for each tile's next key frame;
// what it has queued is dropped, so memory per browser stays bounded. A
// page's session may queue a few tiles' worth.
constexpr size_t kMaxQueuedBytes = 2u << 20;
constexpr size_t kMaxQueuedTiles = 4;
constexpr auto kMaxQueueAge = std::chrono::milliseconds(1000);
constexpr size_t kMaxIncoming = 4096;  // a page's "watch" message, well within
constexpr size_t kMaxSlots = 512;      // tiles one page may watch at once
constexpr auto kIdleCheck = std::chrono::seconds(1);
// A binary message: kind, flags, the time the gateway received the frame
// (f64, ms since the epoch), on a page's session the slot (u16), then the
// MP4 bytes; all little-endian.
constexpr size_t kMessageHeader = 10;
constexpr size_t kSlotHeader = 2;
constexpr uint8_t kFlagKey = 1;
constexpr uint8_t kFlagHeld = 2;  // sent on joining, from the frames held since the key frame

// "watch SLOT ID" or "leave SLOT" from a page; false for anything else.
bool ParseCommand(std::string_view text, bool* watch, uint16_t* slot, std::string* id) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view verb = text.substr(0, space);
    std::string_view rest = text.substr(space + 1);
    *watch = verb == "watch";
    if (!*watch && verb != "leave") return false;
    const size_t end = *watch ? rest.find(' ') : rest.size();
    if (end == std::string_view::npos) return false;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
    if (ec != std::errc() || ptr != rest.data() + end || value >= kMaxSlots) return false;
    *slot = static_cast<uint16_t>(value);
    if (*watch) {
        *id = std::string(rest.substr(end + 1));
        if (id->empty()) return false;
    }
    return true;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(SessionStream stream, HttpContext* context, int tile, AdmissionTicket ticket,
              std::string peer)
        : ws_(std::move(stream)),
          timer_(ws_.get_executor()),
          context_(context),
          tile_(tile),
          ticket_(std::move(ticket)),
          peer_(std::move(peer)),
          lastVideo_(std::chrono::steady_clock::now()) {}

    // Answers the upgrade, then reads.
    void Run(HttpRequest request) {
        path_ = std::string(request.target());
        ws_.next_layer().tcp().expires_never();
        ws_.set_option(
            websocket::stream_base::timeout{kHeaderTime, websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, kServerName);
        }));
        ws_.read_message_max(kMaxIncoming);
        ws_.binary(true);
        // Every completion is a member bound the same way: one type of
        // handler, so that each of Beast's operations is made once, not once
        // per lambda.
        ws_.async_accept(request,
                         beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
    }

private:
    // What the hub calls for one tile of the session: it only posts.
    class Feed : public MediaSubscriber {
    public:
        Feed(std::weak_ptr<WsSession> session, uint16_t slot, uint64_t watch,
             asio::any_io_executor executor)
            : session_(std::move(session)),
              slot_(slot),
              watch_(watch),
              executor_(std::move(executor)) {}
        // From a source's thread, under its tile's lock.
        void OnMedia(const MediaPtr& message) override {
            asio::post(executor_, [session = session_, slot = slot_, watch = watch_, message] {
                if (auto s = session.lock()) s->Enqueue(slot, watch, message, false);
            });
        }

    private:
        std::weak_ptr<WsSession> session_;
        uint16_t slot_;
        uint64_t watch_;
        asio::any_io_executor executor_;
    };

    struct Slot {
        int tile = -1;
        uint64_t watch = 0;  // which of the session's watches, so that a left one's posts miss
        std::shared_ptr<Feed> feed;
        bool awaitKey = false;
    };

    struct Queued {
        MediaPtr message;
        uint16_t slot;
        bool held;
        std::chrono::steady_clock::time_point at;
    };

    bool paged() const { return tile_ == kPageTiles; }

    void OnAccept(beast::error_code ec) {
        if (ec) return;
        ++context_->webSockets;
        ticket_.OnEvict([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->Close("its place went to another client");
        });
        if (!paged() && !Watch(0, tile_)) return Close("the tile is gone");
        Read();
        WatchIdle();
    }

    // The slot's tile from now on; what the hub held for joiners goes first.
    bool Watch(uint16_t slot, int tile) {
        Leave(slot);
        if (slots_.size() >= kMaxSlots) return false;
        const uint64_t watch = ++watches_;
        auto feed = std::make_shared<Feed>(this->weak_from_this(), slot, watch, ws_.get_executor());
        std::vector<MediaPtr> joined;
        if (!context_->hub->SubscribeMedia(tile, feed, &joined)) return false;
        slots_[slot] = Slot{tile, watch, feed, false};
        for (const MediaPtr& message : joined) Enqueue(slot, watch, message, true);
        return true;
    }

    void Leave(uint16_t slot) {
        const auto found = slots_.find(slot);
        if (found == slots_.end()) return;
        context_->hub->Unsubscribe(found->second.tile, found->second.feed.get());
        slots_.erase(found);
        // Its queued messages stay out of the page's way.
        for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end();) {
            if (it->slot != slot) {
                ++it;
                continue;
            }
            queuedBytes_ -= it->message->bytes.size();
            it = queue_.erase(it);
        }
    }

    void Read() {
        ws_.async_read(incoming_,
                       beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, size_t) {
        if (ec) return Close("the browser closed the stream");
        if (paged() && ws_.got_text()) {
            bool watch = false;
            uint16_t slot = 0;
            std::string id;
            if (ParseCommand(beast::buffers_to_string(incoming_.data()), &watch, &slot, &id)) {
                const int tile = watch ? context_->hub->FindTile(id) : -1;
                if (tile >= 0) {
                    Watch(slot, tile);
                } else {
                    Leave(slot);
                }
            }
        }
        incoming_.consume(incoming_.size());
        Read();
    }

    // Pings, pongs and messages keep no WebSocket open: only video taken.
    void WatchIdle() {
        timer_.expires_after(kIdleCheck);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (std::chrono::steady_clock::now() - self->lastVideo_ > kVideoIdle) {
                ++self->context_->idleClosed;
                return self->Close("no video taken for " + std::to_string(kVideoIdle.count()) +
                                   " s");
            }
            self->WatchIdle();
        });
    }

    void Close(const std::string& why) {
        if (closed_) return;
        closed_ = true;
        for (const auto& [slot, watched] : slots_) {
            context_->hub->Unsubscribe(watched.tile, watched.feed.get());
        }
        slots_.clear();
        timer_.cancel();
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - began_);
        GatewayLog("access", peer_ + " WebSocket " + LogText(path_) + " ended after " +
                                 std::to_string(lasted.count()) + " s, " + std::to_string(sent_) +
                                 " bytes: " + why);
        beast::error_code ignored;
        ws_.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Fallen behind: the message on the wire and the init segments stay
    // (a tile's next key frame needs its track's), the frames go, and every
    // tile waits for its next key frame.
    void DropBacklog() {
        uint64_t dropped = 0;
        std::map<int, uint64_t> perTile;
        for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end();) {
            if (it->message->kind == MediaMessage::kInit) {
                ++it;
                continue;
            }
            const auto watched = slots_.find(it->slot);
            if (watched != slots_.end()) ++perTile[watched->second.tile];
            queuedBytes_ -= it->message->bytes.size();
            it = queue_.erase(it);
            ++dropped;
        }
        for (const auto& [tile, count] : perTile) context_->hub->Dropped(tile, count);
        for (auto& [slot, watched] : slots_) watched.awaitKey = true;
    }

    void Enqueue(uint16_t slot, uint64_t watch, const MediaPtr& message, bool held) {
        if (closed_) return;
        const auto watched = slots_.find(slot);
        // A message the hub posted before the slot was left or watched anew.
        if (watched == slots_.end() || watched->second.watch != watch) return;
        const auto now = std::chrono::steady_clock::now();
        const size_t bound =
            kMaxQueuedBytes * std::clamp<size_t>(slots_.size(), 1, kMaxQueuedTiles);
        if (!queue_.empty() && (queuedBytes_ > bound || now - queue_.front().at > kMaxQueueAge)) {
            DropBacklog();
        }
        Slot& s = watched->second;
        if (message->kind == MediaMessage::kFragment && s.awaitKey) {
            if (!message->key) {
                context_->hub->Dropped(s.tile, 1);
                return;
            }
            s.awaitKey = false;
        }
        if (message->kind == MediaMessage::kInit) s.awaitKey = false;
        queue_.push_back(Queued{message, slot, held, now});
        queuedBytes_ += message->bytes.size();
        Write();
    }

    void Write() {
        if (writing_ || queue_.empty() || closed_) return;
        writing_ = true;
        const Queued& q = queue_.front();
        const MediaMessage& m = *q.message;
        std::array<asio::const_buffer, 2> buffers;
        writingCodec_ = m.kind == MediaMessage::kInit && !sentCodecFor_;
        if (writingCodec_) {
            // The codec goes first, as text, so the page can make its buffer.
            text_ = "{\"codec\":\"" + m.codec + "\"";
            if (paged()) text_ += ",\"slot\":" + std::to_string(q.slot);
            text_ += "}";
            buffers = {asio::buffer(text_), asio::const_buffer()};
            ws_.text(true);
        } else {
            header_[0] = m.kind;
            header_[1] = static_cast<uint8_t>((m.key ? kFlagKey : 0) | (q.held ? kFlagHeld : 0));
            std::memcpy(header_ + 2, &m.receivedWallMs, sizeof(double));  // little-endian hosts
            header_[kMessageHeader] = static_cast<uint8_t>(q.slot & 0xFF);
            header_[kMessageHeader + 1] = static_cast<uint8_t>(q.slot >> 8);
            buffers = {asio::buffer(header_, kMessageHeader + (paged() ? kSlotHeader : 0)),
                       asio::buffer(m.bytes)};
            ws_.binary(true);
        }
        ws_.async_write(buffers,
                        beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
    }

    void OnWrite(beast::error_code ec, size_t size) {
        writing_ = false;
        if (ec) return Close("the send failed: " + ec.message());
        if (writingCodec_) {
            sentCodecFor_ = true;
        } else {
            lastVideo_ = std::chrono::steady_clock::now();
            ticket_.Active();
            sent_ += size;
            queuedBytes_ -= queue_.front().message->bytes.size();
            queue_.pop_front();
            sentCodecFor_ = false;
        }
        Write();
    }

    // No permessage-deflate: the gateway offers none (H.264 does not shrink),
    // so its code is left out.
    websocket::stream<SessionStream, false> ws_;
    asio::steady_timer timer_;
    HttpContext* context_;
    const int tile_;  // kPageTiles for a page's session
    AdmissionTicket ticket_;
    std::string peer_, path_;
    beast::flat_buffer incoming_;
    std::map<uint16_t, Slot> slots_;
    uint64_t watches_ = 0;
    std::deque<Queued> queue_;
    size_t queuedBytes_ = 0;
    uint64_t sent_ = 0;
    bool writing_ = false, closed_ = false, sentCodecFor_ = false, writingCodec_ = false;
    std::string text_;
    uint8_t header_[kMessageHeader + kSlotHeader] = {};
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastVideo_;
};

}  // namespace

void ServeWebSocket(SessionStream stream, HttpRequest request, HttpContext* context, int tile,
                    AdmissionTicket ticket, std::string peer) {
    std::make_shared<WsSession>(std::move(stream), context, tile, std::move(ticket),
                                std::move(peer))
        ->Run(std::move(request));
}
