// HTTP and WebSocket serving with Boost.Beast.
#include "gateway/http_server.h"

// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "gateway/tile_hub.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Accepts browser connections and runs them all on one io_context with one thread, so the sessions
// need no locks among themselves. An HttpSession reads a request, answers it and reads the next; a
// request to watch a tile hands its socket to a WsSession, which subscribes to the hub. Media
// arrives there on other threads and is posted to the server's thread, where it is queued and
// written one message at a time. A session lives as long as a pending operation holds a pointer to
// it, and counts itself in the server's connections.
constexpr auto kRequestTime = std::chrono::seconds(30);
// Bounds both the parser's header and the session's read buffer.
constexpr uint32_t kHeaderLimit = 8192;
// A browser takes one connection per tile it shows, and one for the page.
constexpr int kMaxConnections = 512;
// A browser further behind than this waits for the next key frame; what it
// has queued is dropped, so memory per browser stays bounded.
constexpr size_t kMaxQueuedBytes = 2u << 20;
// Measured on the oldest message in the queue, so a slow connection is noticed even when its
// frames are small.
constexpr auto kMaxQueueAge = std::chrono::milliseconds(1000);
constexpr int kSendBuffer = 16 << 10;
constexpr size_t kMaxIncoming = 4096;  // the page sends nothing we read
// A binary message: kind, flags, the time the gateway received the frame
// (f64, ms since the epoch), then the MP4 bytes.
constexpr size_t kMessageHeader = 10;
// The flags are bits and may be combined: a held key frame carries 3.
constexpr uint8_t kFlagKey = 1;
constexpr uint8_t kFlagHeld = 2;  // sent on joining, from the frames held since the key frame
constexpr const char* kStreamPrefix = "/stream/";

// The string is first made as large as the encoding can get, then cut to the length that encode
// reports.
std::string Base64(const std::string& text) {
    std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
    return out;
}

// Compares without an early exit, so the time taken tells nothing.
bool SameSecret(std::string_view a, std::string_view b) {
    // Unequal lengths fail from the start, so a correct beginning of the secret does not pass;
    // beyond the end of b the loop compares with 0.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign, so a "%" or "%4" at the end of
        // the text is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() == 2 && *end == '\0') {
                out += static_cast<char>(value);
                // Together with the loop's own step this passes all three characters of the
                // escape. What was decoded is not looked at again, so "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

// The order of the members matters. They are destroyed from the last to the first: the acceptor
// before the io_context it uses, and the io_context, which drops the pending handlers and with
// them the sessions, before the count that those sessions still lower.
struct HttpServer::Impl {
    TileHub* hub;
    HttpOptions options;
    std::string expectedAuth;
    int connections = 0;  // of the server's thread; outlives the sessions
    asio::io_context io{1};
    tcp::acceptor acceptor{io};

    void Accept();
};

namespace {

// Sends one tile's media to one browser. Everything but OnMedia runs on the server's thread;
// OnMedia only posts, and Enqueue and Write do the rest there. The hub keeps a weak pointer, so
// the pending read and write are what keep the session alive, and Close ends both.
class WsSession : public MediaSubscriber, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, TileHub* hub, int tile, int* connections)
        : ws_(std::move(socket)), hub_(hub), tile_(tile), connections_(connections) {
        ++*connections_;
    }
    ~WsSession() override { --*connections_; }

    void Run(http::request<http::string_body> request) {
        // Thirty seconds for the handshake and thirty without any traffic; with the last value
        // true, Beast sends pings on a quiet connection, so a browser that vanished is noticed by
        // its silence and the pending read fails.
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::seconds(30), std::chrono::seconds(30), true});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "mobilestream-gateway");
        }));
        ws_.read_message_max(kMaxIncoming);
        ws_.binary(true);
        // Subscribes only once the handshake is done, since no message may be written before it.
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // What the hub hands over within the call was held for joiners.
            self->joining_ = true;
            self->hub_->SubscribeMedia(self->tile_, self);
            self->joining_ = false;
            self->Read();
        });
    }

    // From a source's thread, under its tile's lock: only queue.
    void OnMedia(const MediaPtr& message) override {
        // Copies the shared pointer, not the media, so all browsers of a tile share the same
        // bytes. The held mark is read now, because joining_ may have changed by the time the
        // posted call runs.
        asio::post(ws_.get_executor(), [self = shared_from_this(), message, held = joining_.load()] {
            self->Enqueue(message, held);
        });
    }

private:
    struct Queued {
        MediaPtr message;
        bool held;
        std::chrono::steady_clock::time_point at;
    };

    void Read() {
        // A read has to be pending at all times although its content is thrown away: Beast handles
        // pings, pongs and the close message within it, and its error is how a closed browser is
        // noticed while nothing is being written.
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->Close();
                return;
            }
            self->incoming_.consume(self->incoming_.size());  // the page sends nothing we use
            self->Read();
        });
    }

    void Close() {
        // The read and a write can both fail for the same broken connection; the second one finds
        // the work done.
        if (closed_) return;
        closed_ = true;
        hub_->Unsubscribe(tile_, this);
        beast::error_code ignored;
        // Shutting the socket down ends the operation still pending, which then lets go of its
        // pointer to the session.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    void Enqueue(const MediaPtr& message, bool held) {
        if (closed_) return;
        const auto now = std::chrono::steady_clock::now();
        // Looks at the backlog before adding to it, so one message larger than the limit still
        // goes out when the queue is empty. With the oldest queued at 0 ms, a message arriving at
        // 1001 ms finds the queue too old.
        if (!queue_.empty() &&
            (queuedBytes_ > kMaxQueuedBytes || now - queue_.front().at > kMaxQueueAge)) {
            // Fallen behind: keep the message on the wire, drop the rest.
            while (queue_.size() > (writing_ ? 1u : 0u)) {
                // The front message stays while writing_ is set, since the operation under way
                // still reads its bytes and its handler pops it.
                queuedBytes_ -= queue_.back().message->bytes.size();
                queue_.pop_back();
            }
            awaitKey_ = true;
            ++skips_;
        }
        // An init segment starts a track of its own, so it ends the wait just as a key frame does.
        // Other fragments are refused until then, because they build on frames that were dropped.
        if (message->kind == MediaMessage::kInit) {
            awaitKey_ = false;
        } else if (awaitKey_) {
            if (!message->key) return;
            awaitKey_ = false;
        }
        queue_.push_back(Queued{message, held, now});
        queuedBytes_ += message->bytes.size();
        Write();
    }

    void Write() {
        // Beast allows one write at a time on a stream. Enqueue and the handlers may therefore
        // call this freely: it returns when a write is under way, and that write's handler calls
        // it again.
        if (writing_ || queue_.empty() || closed_) return;
        writing_ = true;
        const MediaMessage& m = *queue_.front().message;
        const bool held = queue_.front().held;
        // An init message takes two passes. The first sends the codec text and leaves the message
        // at the front; the handler comes back here with sentCodecFor_ set, and the second pass
        // sends the bytes.
        if (m.kind == MediaMessage::kInit && !sentCodecFor_) {
            // The codec goes first, as text, so the page can make its buffer.
            sentCodecFor_ = true;
            // Kept in a member because the buffer has to outlive this call; header_ is one for the
            // same reason, and both can be reused since only one write runs.
            text_ = "{\"codec\":\"" + m.codec + "\"}";
            ws_.text(true);
            ws_.async_write(asio::buffer(text_), [self = shared_from_this()](beast::error_code ec,
                                                                             size_t) {
                self->writing_ = false;
                if (ec) return self->Close();
                self->Write();
            });
            return;
        }
        header_[0] = m.kind;
        header_[1] = static_cast<uint8_t>((m.key ? kFlagKey : 0) | (held ? kFlagHeld : 0));
        // The time takes bytes 2 to 9 of the ten; copying it avoids storing a double at an address
        // that is not aligned for one.
        std::memcpy(header_ + 2, &m.receivedWallMs, sizeof(double));  // little-endian hosts
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(header_, kMessageHeader),
                                                        asio::buffer(m.bytes)};
        ws_.binary(true);
        ws_.async_write(buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->writing_ = false;
            if (ec) return self->Close();
            // Only now does the message leave the queue and its size the count, as the write was
            // still reading from it. The flag is reset so that the next init sends its codec
            // again.
            self->queuedBytes_ -= self->queue_.front().message->bytes.size();
            self->queue_.pop_front();
            self->sentCodecFor_ = false;
            self->Write();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    TileHub* hub_;
    int tile_;
    int* connections_;
    beast::flat_buffer incoming_;
    std::deque<Queued> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false, closed_ = false, awaitKey_ = false, sentCodecFor_ = false;
    std::atomic<bool> joining_{false};
    uint64_t skips_ = 0;
    std::string text_;
    uint8_t header_[kMessageHeader] = {};
};

// Serves plain requests on one connection, one after the other: Read, Handle, Reply and Read
// again. Each handler holds a pointer to the session, so it ends when no further step is started.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, HttpServer::Impl* server)
        : stream_(std::move(socket)), server_(server) {
        ++server_->connections;
    }
    ~HttpSession() { --server_->connections; }

    void Read() {
        // A parser takes a single message, so each request gets a new one. The buffer stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // A request that brings a body fails in the read, and the connection is closed without an
        // answer.
        parser_->body_limit(0);
        // The deadline covers the wait for a request, its arrival and the writing of its reply;
        // the next Read sets it anew. An idle kept-alive connection thus ends after 30 seconds.
        stream_.expires_after(kRequestTime);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 beast::error_code ignored;
                                 self->stream_.socket().shutdown(tcp::socket::shutdown_both,
                                                                 ignored);
                                 return;
                             }
                             self->Handle();
                         });
    }

private:
    using Response = http::response<http::string_body>;

    void Handle() {
        http::request<http::string_body> request = parser_->release();
        const std::string_view target(request.target().data(), request.target().size());
        const std::string path(target.substr(0, target.find('?')));
        auto response = std::make_shared<Response>();
        response->version(request.version());
        response->keep_alive(request.keep_alive());
        response->set(http::field::server, "mobilestream-gateway");
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("X-Frame-Options", "DENY");

        const auto auth = request[http::field::authorization];
        // Comes before the method and the path, so a client without credentials cannot learn which
        // tiles exist. The header is compared in its encoded form with the text that Start
        // prepared.
        if (!server_->expectedAuth.empty() &&
            !SameSecret(std::string_view(auth.data(), auth.size()), server_->expectedAuth)) {
            response->result(http::status::unauthorized);
            response->set(http::field::www_authenticate, "Basic realm=\"gateway\", charset=\"UTF-8\"");
            Reply(response, "text/plain", "authorization needed\n");
            return;
        }
        if (request.method() != http::verb::get) {
            response->result(http::status::method_not_allowed);
            response->set(http::field::allow, "GET");
            Reply(response, "text/plain", "only GET\n");
            return;
        }
        if (path.rfind(kStreamPrefix, 0) == 0) {
            // For "/stream/cam%201?x=1" the query is already cut off, and the hub is asked for
            // "cam 1". An unknown id falls through to the 404 at the end.
            const int tile = server_->hub->FindTile(PercentDecode(path.substr(std::strlen(kStreamPrefix))));
            if (tile >= 0 && websocket::is_upgrade(request)) {
                stream_.expires_never();
                // The socket moves to the new session, which counts itself while this one is still
                // counted; the number is back to one per connection when this session's handler
                // returns.
                std::make_shared<WsSession>(stream_.release_socket(), server_->hub, tile,
                                            &server_->connections)
                    ->Run(std::move(request));
                return;
            }
            if (tile >= 0) {
                response->result(http::status::upgrade_required);
                response->set(http::field::upgrade, "websocket");
                Reply(response, "text/plain", "a WebSocket stream\n");
                return;
            }
        } else if (path == "/") {
            response->result(http::status::ok);
            Reply(response, "text/html; charset=utf-8", kGatewayPage);
            return;
        } else if (path == "/channels.json") {
            response->result(http::status::ok);
            Reply(response, "application/json", server_->hub->StatusJson());
            return;
        }
        response->result(http::status::not_found);
        Reply(response, "text/plain", "not found\n");
    }

    void Reply(const std::shared_ptr<Response>& response, const char* type, std::string body) {
        response->set(http::field::content_type, type);
        response->body() = std::move(body);
        // Sets Content-Length from the body, by which the browser finds the end of the reply on a
        // connection that stays open.
        response->prepare_payload();
        // The handler holds the response as well, since the write refers to it until it is
        // complete.
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code ec, size_t) {
                              if (ec || !response->keep_alive()) {
                                  beast::error_code ignored;
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_both,
                                                                  ignored);
                                  return;
                              }
                              self->Read();
                          });
    }

    beast::tcp_stream stream_;
    HttpServer::Impl* server_;
    beast::flat_buffer buffer_{kHeaderLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void HttpServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // The acceptor was closed or cancelled, so the loop ends here. After any other error
            // it goes on, as one failed connection says nothing about the next.
            if (ec == asio::error::operation_aborted) return;
        } else if (connections >= kMaxConnections) {
            // At the limit the connection is still accepted and then closed, so that it does not
            // wait in the listen queue.
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), ec);
            // A small send buffer keeps a slow browser's backlog in our queue,
            // where it can skip to the next key frame, not in the kernel's.
            socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
            std::make_shared<HttpSession>(std::move(socket), this)->Read();
        }
        Accept();
    });
}

HttpServer::HttpServer(TileHub* hub) : impl_(std::make_unique<Impl>()) { impl_->hub = hub; }

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const HttpOptions& options, std::string* error) {
    impl_->options = options;
    // Encoded once here, so that a request only needs a comparison. An empty expectedAuth means
    // that no credentials are asked for.
    if (!options.auth.empty()) impl_->expectedAuth = "Basic " + Base64(options.auth);
    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(options.address, ec);
    if (ec) {
        *error = options.address + " is not an IPv4 address";
        return false;
    }
    const tcp::endpoint endpoint(address, options.port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first error for
    // the message below. Reusing the address lets a restarted gateway bind while old connections
    // linger in TIME_WAIT.
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
                 ": " + ec.message();
        return false;
    }
    // Has to come before the thread starts: run returns at once when the io_context has no work.
    impl_->Accept();
    thread_ = std::thread([this] { impl_->io.run(); });
    return true;
}

uint16_t HttpServer::port() const {
    beast::error_code ec;
    // Asks the socket, not the options, so that it gives the real port after a start with port 0.
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::Stop() {
    // Makes a second call harmless, and one without a successful Start; the destructor relies on
    // this.
    if (!thread_.joinable()) return;
    impl_->io.stop();
    thread_.join();
}
