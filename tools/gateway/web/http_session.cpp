// One HTTP connection, over either kind of stream, and the choice of the
// kind for an accepted one.
#include "gateway/web/http_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "gateway/guard/request_checks.h"
#include "gateway/hub/tile_hub.h"
#include "gateway/log/gateway_log.h"
#include "gateway/media/snapshot.h"
#include "gateway/web/http_context.h"
#include "gateway/web/page.h"
#include "gateway/web/ws_session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs one HTTP connection as a chain of asynchronous steps, each started from the handler of the
// last. ServeConnection builds the session, and Start leads through the TLS handshake, if there is
// one, to Read; Handle then checks the parsed request and picks an answer, and Send writes it.
// From there a kept connection goes back to Read, and any other goes through Drain to Shut. A
// WebSocket upgrade leaves the chain: stream and ticket move to the new session. Budgets, guesses,
// counters and made snapshots are shared with other connections through the HttpContext.
constexpr uint32_t kHeaderLimit = 8192;
// Nothing served takes a body; a small one (a form's) is read and ignored
// so that its method gets its 405.
constexpr uint32_t kBodyLimit = 4096;
// Bounds the whole drain, not each read of it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr const char* kStreamPrefix = "/stream/";
constexpr const char* kPageStreams = "/streams";
constexpr const char* kSnapshotPrefix = "/snapshot/";
constexpr const char* kSnapshotSuffix = ".jpg";
constexpr auto kSnapshotWait = std::chrono::seconds(3);
// Against kSnapshotWait this makes about 60 polls at most: 3 s / 50 ms.
constexpr auto kSnapshotPoll = std::chrono::milliseconds(50);
constexpr LogThrottle kWrongPasswordLines{"wrong passwords", 20, 2};

// Held while a snapshot waits: the tile is wanted, so an on-demand source
// opens for it.
struct Wanting : UnitSubscriber {
    // The units are dropped: it is the subscription itself that counts, and the picture is taken
    // from the hub's key frame.
    void OnUnit(const AccessUnitPtr&) override {}
};

using Response = http::response<http::string_body>;

// Borrows the field's bytes, so the result must not outlive the request it came from.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Owned by its pending operations: each handler captures a shared_ptr to the session, so it is
// destroyed, and its ticket with it, once no operation is left. A new asynchronous step must
// capture self in the same way.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // The initializers lean on the order of the fields: own_ reads ticket_ and who_ reads peer_,
    // since the parameters were moved from by then, and timer_ takes its executor from stream_.
    HttpSession(SessionStream stream, HttpContext* context, AdmissionTicket ticket,
                std::string peer, std::string local)
        : stream_(std::move(stream)),
          context_(context),
          ticket_(std::move(ticket)),
          peer_(std::move(peer)),
          local_(std::move(local)),
          own_(ticket_.id()),
          who_(peer_),
          timer_(Tcp().get_executor()) {}

    // Needs the session to be in a shared_ptr already, as weak_from_this and shared_from_this
    // depend on it; hence it is not part of the constructor.
    void Start() {
        // A crowd's newcomer may take this connection's place.
        ticket_.OnEvict([weak = this->weak_from_this()] {
            // Weak, because the session owns the ticket: a strong pointer in the ticket's callback
            // would keep the session alive after its last operation.
            if (auto self = weak.lock()) self->Evicted();
        });
        if (stream_.tls()) {
            // A client that connects and never finishes the handshake is cut off here; Read sets a
            // deadline of its own afterwards.
            Tcp().expires_after(kHeaderTime);
            stream_.AsyncHandshake(
                IoCompletion([self = this->shared_from_this()](beast::error_code ec, size_t) {
                    if (ec) return self->Shut();
                    self->Read();
                }));
        } else {
            Read();
        }
    }

private:
    beast::tcp_stream& Tcp() { return stream_.tcp(); }

    // Waits for one request, headers and body under a single deadline. While a password is needed
    // and the ticket is not proven, the deadline is also capped at kAuthTime after the accept, so
    // a client cannot stay on by collecting one 401 after another.
    void Read() {
        auto deadline = std::chrono::steady_clock::now() + kHeaderTime;
        if (!context_->credentials.empty() && !ticket_.proven()) {
            deadline = std::min(deadline, accepted_ + kAuthTime);
            // The time to authenticate ran out between two requests, so there is nothing left to
            // wait for.
            if (deadline <= std::chrono::steady_clock::now()) return Shut();
        }
        // A Beast parser takes a single message, so each request gets a fresh one. This ends the
        // life of the previous request, which is why Read follows only after its answer was
        // written. buffer_ is kept, as it may hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        Tcp().expires_at(deadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->Unreadable(ec);
                             self->Handle();
                         });
    }

    // A request that cannot be served as sent gets its status and the
    // connection's end; a peer that left or ran out of time only the end.
    void Unreadable(beast::error_code ec) {
        // Any error of Beast's HTTP category would do here; bad_method only serves to get hold of
        // the category.
        const auto& httpErrors = http::make_error_code(http::error::bad_method).category();
        // The limits are tested first because they belong to the HTTP category too and would
        // otherwise end up as a plain 400 below.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return Refuse(http::status::request_header_fields_too_large, "headers too large\n");
        }
        if (ec == http::error::body_limit) {
            return Refuse(http::status::payload_too_large, "no body is taken here\n");
        }
        // Both exceptions mean that the peer closed, between two requests or in the middle of one,
        // so nobody waits for a status. A timeout has another category and also falls through to
        // Shut.
        if (ec.category() == httpErrors && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            return Refuse(http::status::bad_request, "malformed request\n");
        }
        Shut();
    }

    // An answer to a request that could not be read: closes afterwards.
    void Refuse(http::status status, const char* text) {
        // The version is fixed at HTTP/1.1 (11), since no request was parsed to copy one from. The
        // log gets a text of its own because requestLine_ may still hold the previous request's
        // line.
        auto response = std::make_shared<Response>(status, 11);
        response->set(http::field::server, kServerName);
        response->keep_alive(false);
        Send(response, "text/plain", text, false, "(unreadable request)");
    }

    // Sets what the answers to a parsed request have in common, with version and keep-alive taken
    // from the request; Send adds type and length. It is a shared_ptr because the response must
    // outlive the asynchronous write.
    std::shared_ptr<Response> Answer(const HttpRequest& request, http::status status) {
        auto response = std::make_shared<Response>(status, request.version());
        response->keep_alive(request.keep_alive());
        response->set(http::field::server, kServerName);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("X-Frame-Options", "DENY");
        // Another site's page can embed nothing of ours (an <img>'s snapshot).
        response->set("Cross-Origin-Resource-Policy", "same-origin");
        return response;
    }

    // The client of the request: a trusted proxy's connection carries
    // whomever it names, and is counted for that client from now on.
    void TakeClient(const HttpRequest& request) {
        // From a direct client the header is ignored: it could name anyone there.
        if (!ticket_.viaProxy()) return;
        std::string forwarded;
        // The header may come several times; its values are joined in their order, so "a" and "b,
        // c" become "a,b, c".
        const auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto field = first; field != last; ++field) {
            if (!forwarded.empty()) forwarded += ',';
            forwarded += View(field->value());
        }
        const std::string client = ForwardedClient(forwarded);
        // Without a usable name the connection goes back to its own address. A proxy may send
        // several clients' requests over one connection, and this one must not be counted for the
        // client before it.
        const ClientId id =
            client.empty() ? own_ : ClientId{ClientKey(client), ClientGroup(client)};
        context_->admission->Rekey(&ticket_, id);
        who_ = client.empty() ? peer_ : peer_ + " for " + client;
    }

    // The order of the checks matters: the client comes first, as guesses are counted for it, then
    // the Host, the credentials, the method and the path. So a request without the password gets
    // neither a 405 nor a 404 that would tell it what exists. Each branch must send exactly one
    // answer or hand the stream over.
    void Handle() {
        ++context_->requests;
        ticket_.Active();
        const HttpRequest& request = parser_->get();
        TakeClient(request);
        // A view into the parser's request, while path is a copy without the query:
        // "/channels.json?x=1" becomes "/channels.json".
        const std::string_view target(request.target().data(), request.target().size());
        const std::string path(target.substr(0, target.find('?')));
        // Beast gives the version as one number: 11 becomes "1.1" by 11 / 10 and 11 % 10.
        requestLine_ = std::string(request.method_string()) + " " + LogText(target) + " HTTP/" +
                       std::to_string(request.version() / 10) + "." +
                       std::to_string(request.version() % 10);
        const bool head = request.method() == http::verb::head;
        // Captures by reference, so it may be used only while Handle runs, never from a later
        // handler.
        const auto text = [&](http::status status, const char* body, bool close = false) {
            auto response = Answer(request, status);
            if (close) response->keep_alive(false);
            Send(response, "text/plain", body, head);
            return response;
        };

        const auto host = request.find(http::field::host);
        // HTTP/1.0 allows a request without a Host, so such a one goes on without the name check
        // below.
        if (host == request.end() && request.version() >= 11) {
            return void(text(http::status::bad_request, "a Host header is needed\n", true));
        }
        if (host != request.end() &&
            !HostAllowed(View(host->value()), local_, context_->options.allowHosts)) {
            // A page that a foreign name resolves here for (DNS rebinding).
            ++context_->hostRefused;
            return void(
                text(http::status::misdirected_request, "not a name of this gateway\n", true));
        }
        // With no credentials configured everyone passes. On false the answer is already on its
        // way, and a second write must not overlap it.
        if (!context_->credentials.empty() && !Authenticated(request, head)) return;
        if (request.method() != http::verb::get && !head) {
            auto response = Answer(request, http::status::method_not_allowed);
            response->set(http::field::allow, "GET, HEAD");
            return Send(response, "text/plain", "only GET and HEAD\n", false);
        }

        // "/streams" does not match the prefix, which ends in a slash, so it is compared by
        // itself.
        if (path.rfind(kStreamPrefix, 0) == 0 || path == kPageStreams) {
            const int tile = path == kPageStreams ? kPageTiles
                                                  : context_->hub->FindTile(PercentDecode(
                                                        path.substr(std::strlen(kStreamPrefix))));
            // kPageTiles is tested by itself, so that it counts as known whatever its sign.
            const bool known = tile >= 0 || tile == kPageTiles;
            if (known && websocket::is_upgrade(request)) {
                // Browsers let any page open a WebSocket to any host, so the server has to compare
                // the Origin itself.
                if (!OriginAllowed(View(request[http::field::origin]),
                                   View(request[http::field::host]))) {
                    ++context_->originRefused;
                    GatewayLog("access", who_ + " \"" + requestLine_ + "\" 403: Origin " +
                                             LogText(View(request[http::field::origin])) +
                                             " is not this gateway's page");
                    return void(text(http::status::forbidden, "another site's page\n", true));
                }
                GatewayLog("access", who_ + " \"" + requestLine_ + "\" 101" + UserNote());
                ticket_.OnEvict(nullptr);  // the WebSocket session closes it from now on
                // Must come last: release() takes the request that the references above point
                // into, and stream and ticket are gone afterwards. With no operation pending, this
                // session ends when the handler returns.
                return ServeWebSocket(std::move(stream_), parser_->release(), context_, tile,
                                      std::move(ticket_), who_);
            }
            // The path is right but the request is no upgrade. An unknown tile falls through to
            // the 404 at the end.
            if (known) {
                auto response = Answer(request, http::status::upgrade_required);
                response->set(http::field::upgrade, "websocket");
                return Send(response, "text/plain", "a WebSocket stream\n", head);
            }
        } else if (path.rfind(kSnapshotPrefix, 0) == 0 &&
                   path.size() > std::strlen(kSnapshotPrefix) + 4 &&
                   path.compare(path.size() - 4, 4, kSnapshotSuffix) == 0) {
            // The length test above demands at least one character of id. "/snapshot/a.jpg" has
            // 15, more than 10 + 4, and 15 - 10 - 4 = 1 leaves "a"; "/snapshot/.jpg" has just 14
            // and gets the 404.
            const std::string id = PercentDecode(path.substr(
                std::strlen(kSnapshotPrefix), path.size() - std::strlen(kSnapshotPrefix) - 4));
            const int tile = context_->hub->FindTile(id);
            // An unknown tile skips the check and gets its 404 below, not a 403.
            if (tile >= 0 && (ForeignFetch(View(request["Sec-Fetch-Site"])) ||
                              !OriginAllowed(View(request[http::field::origin]),
                                             View(request[http::field::host])))) {
                // A foreign page would open the camera without showing it.
                ++context_->originRefused;
                GatewayLog("access", peer_ + " \"" + requestLine_ + "\" 403: from " +
                                         LogText(View(request["Sec-Fetch-Site"])) + " page " +
                                         LogText(View(request[http::field::origin])));
                return void(text(http::status::forbidden, "another site's page\n"));
            }
            if (tile >= 0) return Snapshot(tile, head);
        } else if (path == "/") {
            return Send(Answer(request, http::status::ok), "text/html; charset=utf-8", kGatewayPage,
                        head);
        } else if (path == "/channels.json") {
            return Send(Answer(request, http::status::ok), "application/json",
                        context_->hub->StatusJson(), head);
        } else if (path == "/metrics") {
            return Send(Answer(request, http::status::ok), kMetricsType,
                        MetricsText(context_->hub->AllCounters(), context_->admission->Counts(),
                                    context_->Counters()),
                        head);
        }
        text(http::status::not_found, "not found\n");
    }

    // Whether the request's credentials pass; answers it when not.
    bool Authenticated(const HttpRequest& request, bool head) {
        // Three outcomes: right credentials prove the ticket, wrong ones are counted and logged,
        // and missing ones only get the 401, since browsers ask first without any.
        const auto now = std::chrono::steady_clock::now();
        std::string user;
        const Credentials given = CheckCredentials(View(request[http::field::authorization]),
                                                   context_->credentials, &user);
        // The right password on a connection already proven passes even while its client is
        // barred, so wrong guesses from the same address do not cut off someone at work. On an
        // unproven connection a barred client gets the 429 for right and wrong passwords alike, so
        // the answer does not tell which it was.
        const bool knownGood = given == Credentials::kGood && ticket_.proven();
        if (given != Credentials::kNone && !knownGood &&
            !context_->guesses.MayGuess(ticket_.client(), now)) {
            auto response = Answer(request, http::status::too_many_requests);
            response->set(http::field::retry_after, "60");
            response->keep_alive(false);
            Send(response, "text/plain", "too many wrong passwords; try again later\n", head);
            return false;
        }
        if (given == Credentials::kGood) {
            context_->admission->Prove(&ticket_);
            context_->guesses.Right(ticket_.client(), now);
            user_ = user;
            return true;
        }
        if (given == Credentials::kWrong) {
            ++context_->loginsFailed;
            context_->guesses.Wrong(ticket_.client(), who_, now);
            GatewayLog("login", kWrongPasswordLines,
                       "wrong password for user \"" + LogText(user, 64) + "\" from " + who_ + " (" +
                           requestLine_ + ")");
        }
        // The connection may stay open, so that the client can repeat the request with a password
        // before Read's deadline.
        auto response = Answer(request, http::status::unauthorized);
        response->set(http::field::www_authenticate, "Basic realm=\"gateway\", charset=\"UTF-8\"");
        Send(response, "text/plain", "authorization needed\n", head);
        return false;
    }

    // A tile whose picture may be old (nobody watched it, its source was
    // lost) is watched until its source's next key frame, for kSnapshotWait
    // at most; then the newest picture there is.
    void Snapshot(int tile, bool head) {
        // A current picture is sent at once, without subscribing to the tile.
        if (context_->hub->KeyFrame(tile).current) return SendSnapshot(tile, head);
        auto wanting = std::make_shared<Wanting>();
        context_->hub->SubscribeUnits(tile, wanting);
        // The end is a fixed point in time handed from poll to poll, so polling again does not
        // extend it.
        AwaitSnapshot(tile, head, wanting, std::chrono::steady_clock::now() + kSnapshotWait);
    }

    // Polls by arming the timer again from its own handler, which also carries the subscription
    // along. No read runs meanwhile, so parser_ keeps the request that SendSnapshot answers.
    void AwaitSnapshot(int tile, bool head, std::shared_ptr<Wanting> wanting,
                       std::chrono::steady_clock::time_point until) {
        timer_.expires_after(kSnapshotPoll);
        timer_.async_wait(
            [self = this->shared_from_this(), tile, head, wanting, until](beast::error_code ec) {
                // A cancelled timer ends the polling too. After Evicted the socket is closed, so
                // the answer's write fails and the session ends.
                if (!ec && !self->context_->hub->KeyFrame(tile).current &&
                    std::chrono::steady_clock::now() < until) {
                    return self->AwaitSnapshot(tile, head, wanting, until);
                }
                self->SendSnapshot(tile, head);
            });
    }

    // Sends the newest key frame as a JPEG, whether current or not. The JPEG is kept per tile in
    // the context, so that requests for the same key frame, from whatever connection, encode it
    // once.
    void SendSnapshot(int tile, bool head) {
        const HttpRequest& request = parser_->get();
        auto keyFrame = context_->hub->KeyFrame(tile).frame;
        // Removed tiles' pictures go.
        for (auto it = context_->snapshots.begin(); it != context_->snapshots.end();) {
            // erase invalidates the iterator, so the loop goes on from the one it returns.
            it = context_->hub->KeyFrame(it->first).frame ? std::next(it)
                                                          : context_->snapshots.erase(it);
        }
        if (!keyFrame) {
            auto response = Answer(request, http::status::service_unavailable);
            response->set(http::field::retry_after, "1");
            return Send(response, "text/plain", "no picture yet\n", head);
        }
        // Creates an empty entry for a tile asked for the first time; its key frame differs from
        // the one at hand, so the picture is made below.
        HttpContext::Snapshot& made = context_->snapshots[tile];
        if (made.keyFrame != keyFrame) {
            std::vector<uint8_t> jpeg;
            std::string error;
            if (!KeyFrameToJpeg(*keyFrame, &jpeg, &error)) {
                return Send(Answer(request, http::status::internal_server_error), "text/plain",
                            error + "\n", head);
            }
            // Set only after the conversion worked: after a failure the next request tries again
            // instead of taking an old JPEG for the new frame.
            made.keyFrame = keyFrame;
            made.jpeg.assign(jpeg.begin(), jpeg.end());
        }
        Send(Answer(request, http::status::ok), "image/jpeg", made.jpeg, head);
    }

    // Starts with a space because it is appended to a finished log line; empty until a login
    // succeeded.
    std::string UserNote() const {
        return user_.empty() ? "" : " user \"" + LogText(user_, 64) + "\"";
    }

    // Completes and writes an answer, then decides how the connection goes on. Nothing else may be
    // writing or reading the stream meanwhile. The access line is logged before the write, so it
    // does not prove delivery.
    void Send(const std::shared_ptr<Response>& response, const char* type, std::string body,
              bool head, const std::string& line = std::string()) {
        response->set(http::field::content_type, type);
        // Taken before the body is moved away.
        const size_t size = body.size();
        response->body() = head ? std::string() : std::move(body);
        response->prepare_payload();
        // Has to follow prepare_payload, which sets the length of the empty body. A HEAD that ends
        // in "not found\n" so announces 10 bytes and sends none.
        if (head) response->content_length(size);  // what GET would send
        GatewayLog("access", who_ + " \"" + (line.empty() ? requestLine_ : line) + "\" " +
                                 std::to_string(response->result_int()) + " " +
                                 std::to_string(size) + UserNote());
        // Gives the write its own time; otherwise what was left of the read's deadline would
        // apply.
        Tcp().expires_after(kHeaderTime);
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
                if (ec) return self->Shut();
                if (!response->keep_alive()) return self->Drain();
                self->Read();
            });
    }

    // Ends the sending side and reads what the client still sends for a
    // moment, so that unread bytes make no reset that destroys the answer.
    void Drain() {
        beast::error_code ignored;
        Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once: a client that goes on sending cannot stretch the drain.
        drainUntil_ = std::chrono::steady_clock::now() + kDrainTime;
        DrainSome();
    }

    // Reads below TLS, straight from the socket, as the bytes are thrown away. It ends with an
    // error in any case: the client's close or the deadline.
    void DrainSome() {
        Tcp().expires_at(drainUntil_);
        Tcp().async_read_some(asio::buffer(scratch_),
                              [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->Shut();
                                  self->DrainSome();
                              });
    }

    // Its place went to another client's connection.
    void Evicted() {
        timer_.cancel();
        Shut();
    }

    // May run more than once, as after Evicted, when the aborted operation's handler calls it
    // again; the errors of a closed socket are ignored.
    void Shut() {
        beast::error_code ignored;
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Tcp().socket().close(ignored);
    }

    SessionStream stream_;
    HttpContext* context_;
    AdmissionTicket ticket_;
    const std::string peer_, local_;
    const ClientId own_;  // the peer's own address's, before a proxy names another
    std::string who_;     // the peer, and the client a proxy named, for the log
    // The start of the time to authenticate, which Read measures from here and not from the latest
    // request.
    const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
    // Holds at most 8192 + 4096 + 1024 = 13312 bytes; beyond that reading fails with
    // buffer_overflow.
    beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit + 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    // user_ is set by a successful login alone and stays for the later log lines of the
    // connection.
    std::string requestLine_, user_;
    std::chrono::steady_clock::time_point drainUntil_{};
    std::array<char, 4096> scratch_{};
    asio::steady_timer timer_;  // a snapshot's wait
};

}  // namespace

// A socket that takes both IP versions reports IPv4 peers as mapped IPv6 addresses; these are
// turned back, so that one host has one spelling.
std::string AddressText(const asio::ip::address& given) {
    auto address = given;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

// Only an IPv6 address contains a colon; the brackets keep its colons apart from the port's.
std::string EndpointText(const tcp::endpoint& endpoint) {
    const std::string address = AddressText(endpoint.address());
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// The addresses are read before the socket is moved into the stream. With an error code, a peer
// that has already left does not throw here; the session then ends at its first operation.
void ServeConnection(tcp::socket socket, HttpContext* context, AdmissionTicket ticket) {
    beast::error_code ec;
    const std::string peer = EndpointText(socket.remote_endpoint(ec));
    const std::string local = AddressText(socket.local_endpoint(ec).address());
    SessionStream stream = context->tls ? SessionStream(std::move(socket), *context->tls)
                                        : SessionStream(std::move(socket));
    std::make_shared<HttpSession>(std::move(stream), context, std::move(ticket), peer, local)
        ->Start();
}
