// The WebSocket session's template, included only by the files that
// instantiate it (ws_session*.cpp), one per kind of stream and the TLS
// accept apart, so that they compile side by side.
#pragma once

#include "gateway/ws_session.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <memory>

#include "gateway/gateway_log.h"
#include "gateway/tile_hub.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace ws_session_detail {

// A browser further behind than this waits for the next key frame; what it
// has queued is dropped, so memory per browser stays bounded.
constexpr size_t kMaxQueuedBytes = 2u << 20;
constexpr auto kMaxQueueAge = std::chrono::milliseconds(1000);
constexpr size_t kMaxIncoming = 4096;  // the page sends nothing we read
constexpr auto kIdleCheck = std::chrono::seconds(1);
// A binary message: kind, flags, the time the gateway received the frame
// (f64, ms since the epoch), then the MP4 bytes.
constexpr size_t kMessageHeader = 10;
constexpr uint8_t kFlagKey = 1;
constexpr uint8_t kFlagHeld = 2;  // sent on joining, from the frames held since the key frame

template <class Stream>
class WsSession : public MediaSubscriber, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Stream stream, HttpContext* context, int tile, AdmissionTicket ticket,
              std::string peer)
        : ws_(std::move(stream)),
          timer_(ws_.get_executor()),
          context_(context),
          tile_(tile),
          ticket_(std::move(ticket)),
          peer_(std::move(peer)),
          lastVideo_(std::chrono::steady_clock::now()) {}

    // Answers the upgrade, then reads. Defined in ws_session_accept.h: Beast's
    // accept over TLS alone takes as long to build as the rest.
    void Run(HttpRequest request);

    // From a source's thread, under its tile's lock: only queue.
    void OnMedia(const MediaPtr& message) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), message,
                                        held = joining_.load()] { self->Enqueue(message, held); });
    }

private:
    struct Queued {
        MediaPtr message;
        bool held;
        std::chrono::steady_clock::time_point at;
    };

    void OnAccept(beast::error_code ec) {
        if (ec) return;
        ++context_->webSockets;
        ticket_.OnEvict([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->Close("its place went to another client");
        });
        // What the hub hands over within the call was held for joiners.
        joining_ = true;
        const bool subscribed = context_->hub->SubscribeMedia(tile_, this->shared_from_this());
        joining_ = false;
        if (!subscribed) return Close("the tile is gone");
        Read();
        WatchIdle();
    }

    void Read() {
        ws_.async_read(incoming_, beast::bind_front_handler(&WsSession::OnRead,
                                                            this->shared_from_this()));
    }

    void OnRead(beast::error_code ec, size_t) {
        if (ec) return Close("the browser closed the stream");
        incoming_.consume(incoming_.size());  // the page sends nothing we use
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
        context_->hub->Unsubscribe(tile_, this);
        timer_.cancel();
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - began_);
        GatewayLog("access", peer_ + " WebSocket " + LogText(path_) + " ended after " +
                                 std::to_string(lasted.count()) + " s, " + std::to_string(sent_) +
                                 " bytes: " + why);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    void Enqueue(const MediaPtr& message, bool held) {
        if (closed_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!queue_.empty() &&
            (queuedBytes_ > kMaxQueuedBytes || now - queue_.front().at > kMaxQueueAge)) {
            // Fallen behind: keep the message on the wire, drop the rest.
            uint64_t dropped = 0;
            while (queue_.size() > (writing_ ? 1u : 0u)) {
                queuedBytes_ -= queue_.back().message->bytes.size();
                queue_.pop_back();
                ++dropped;
            }
            context_->hub->Dropped(tile_, dropped);
            awaitKey_ = true;
        }
        if (message->kind == MediaMessage::kInit) {
            awaitKey_ = false;
        } else if (awaitKey_) {
            if (!message->key) {
                context_->hub->Dropped(tile_, 1);
                return;
            }
            awaitKey_ = false;
        }
        queue_.push_back(Queued{message, held, now});
        queuedBytes_ += message->bytes.size();
        Write();
    }

    void Write() {
        if (writing_ || queue_.empty() || closed_) return;
        writing_ = true;
        const MediaMessage& m = *queue_.front().message;
        const bool held = queue_.front().held;
        std::array<asio::const_buffer, 2> buffers;
        writingCodec_ = m.kind == MediaMessage::kInit && !sentCodecFor_;
        if (writingCodec_) {
            // The codec goes first, as text, so the page can make its buffer.
            text_ = "{\"codec\":\"" + m.codec + "\"}";
            buffers = {asio::buffer(text_), asio::const_buffer()};
            ws_.text(true);
        } else {
            header_[0] = m.kind;
            header_[1] = static_cast<uint8_t>((m.key ? kFlagKey : 0) | (held ? kFlagHeld : 0));
            std::memcpy(header_ + 2, &m.receivedWallMs, sizeof(double));  // little-endian hosts
            buffers = {asio::buffer(header_, kMessageHeader), asio::buffer(m.bytes)};
            ws_.binary(true);
        }
        ws_.async_write(buffers, beast::bind_front_handler(&WsSession::OnWrite,
                                                           this->shared_from_this()));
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

    websocket::stream<Stream> ws_;
    asio::steady_timer timer_;
    HttpContext* context_;
    int tile_;
    AdmissionTicket ticket_;
    std::string peer_, path_;
    beast::flat_buffer incoming_;
    std::deque<Queued> queue_;
    size_t queuedBytes_ = 0;
    uint64_t sent_ = 0;
    bool writing_ = false, closed_ = false, awaitKey_ = false, sentCodecFor_ = false,
         writingCodec_ = false;
    std::atomic<bool> joining_{false};
    std::string text_;
    uint8_t header_[kMessageHeader] = {};
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastVideo_;
};

}  // namespace ws_session_detail

template <class Stream>
void ServeWebSocket(Stream stream, HttpRequest request, HttpContext* context, int tile,
                    AdmissionTicket ticket, std::string peer) {
    std::make_shared<ws_session_detail::WsSession<Stream>>(std::move(stream), context, tile, std::move(ticket),
                                        std::move(peer))
        ->Run(std::move(request));
}
