// The HTTP server's listening sockets, its accept loop and its start and
// stop; each connection's work is in http_session and ws_session.
#include "gateway/web/http_server.h"

// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "gateway/guard/request_checks.h"
#include "gateway/log/gateway_log.h"
#include "gateway/web/http_context.h"
#include "gateway/web/http_session.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kSendBuffer = 16 << 10;
constexpr long kTlsSessions = 1024;
// Accept errors (out of descriptors) are retried after a pause that grows
// to the last, so that the loop never spins.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryLast = std::chrono::milliseconds(1000);
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nServer: mobilestream-gateway\r\nRetry-After: 5\r\n"
    "Content-Type: text/plain\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "limit reached\r\n";

struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
};

}  // namespace

struct HttpServer::Impl {
    HttpContext context;  // before io: the sessions that io's end destroys give it their tickets
    asio::io_context io{1};
    std::vector<std::unique_ptr<Listener>> listeners;

    void Accept(Listener* listener);
    void Admit(tcp::socket socket);
};

void HttpServer::Impl::Accept(Listener* listener) {
    listener->acceptor.async_accept(
        [this, listener](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                if (listener->backoff.count() == 0) {
                    GatewayLog("limit",
                               "accepting failed: " + ec.message() + "; retrying with a pause");
                }
                listener->backoff =
                    std::clamp(listener->backoff * 2, kAcceptRetryFirst, kAcceptRetryLast);
                listener->retry.expires_after(listener->backoff);
                listener->retry.async_wait([this, listener](boost::system::error_code waited) {
                    if (!waited) Accept(listener);
                });
                return;
            }
            listener->backoff = std::chrono::milliseconds(0);
            Admit(std::move(socket));
            Accept(listener);
        });
}

void HttpServer::Impl::Admit(tcp::socket socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    AdmissionTicket ticket;
    const std::string address = AddressText(peer.address());
    if (!context.admission->Admit({ClientKey(address), ClientGroup(address)}, EndpointText(peer),
                                  context.TrustedProxy(address), &ticket)) {
        // Never waits: the answer fits an empty send buffer, and what the
        // client sent already is read so that the close is no reset.
        socket.non_blocking(true, ec);
        if (!context.tls) socket.write_some(asio::buffer(kBusyAnswer, sizeof(kBusyAnswer) - 1), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char scratch[4096];
        socket.read_some(asio::buffer(scratch), ec);
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // A small send buffer keeps a slow browser's backlog in our queue,
    // where it can skip to the next key frame, not in the kernel's.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    ServeConnection(std::move(socket), &context, std::move(ticket));
}

HttpServer::HttpServer(TileHub* hub) : impl_(std::make_unique<Impl>()) { impl_->context.hub = hub; }

HttpServer::~HttpServer() { Stop(); }

namespace {

// The addresses to listen on: the literal, or every address of the name.
std::vector<asio::ip::address> Addresses(asio::io_context& io, const std::string& host,
                                         std::string* error) {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return {literal};
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    if (out.empty()) *error = "cannot resolve " + host + (ec ? ": " + ec.message() : "");
    return out;
}

std::unique_ptr<asio::ssl::context> MakeTls(const HttpOptions& options, std::string* error) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(options.tlsCert, ec);
    if (ec) {
        *error = "cannot use the certificate " + options.tlsCert + ": " + ec.message();
        return nullptr;
    }
    tls->use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
        *error = "cannot use the key " + options.tlsKey + ": " + ec.message();
        return nullptr;
    }
    // An idle connection keeps no read and write buffers (about 34 KB), and
    // a flood of handshakes fills no large cache of sessions.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_sess_set_cache_size(tls->native_handle(), kTlsSessions);
    return tls;
}

}  // namespace

bool HttpServer::Start(const HttpOptions& options, std::string* error) {
    HttpContext& context = impl_->context;
    context.options = options;
    context.credentials = options.auth;
    context.admission = std::make_unique<Admission>(AdmissionLimits{}, !options.auth.empty());
    if (!options.tlsCert.empty()) {
        context.tls = MakeTls(options, error);
        if (!context.tls) return false;
    }
    const auto addresses = Addresses(impl_->io, options.address, error);
    if (addresses.empty()) return false;
    uint16_t port = options.port;
    for (const auto& address : addresses) {
        // A name with several addresses listens on the port its first got.
        auto listener = std::make_unique<Listener>(impl_->io);
        const tcp::endpoint endpoint(address, port);
        boost::system::error_code ec;
        listener->acceptor.open(endpoint.protocol(), ec);
        if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && address.is_v6()) listener->acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) listener->acceptor.bind(endpoint, ec);
        if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            *error = "cannot listen on " + options.address + ":" + std::to_string(port) + ": " +
                     ec.message();
            return false;
        }
        port = listener->acceptor.local_endpoint(ec).port();
        impl_->listeners.push_back(std::move(listener));
    }
    for (auto& listener : impl_->listeners) impl_->Accept(listener.get());
    thread_ = std::thread([this] { impl_->io.run(); });
    return true;
}

GuessLimit* HttpServer::guesses() { return &impl_->context.guesses; }

uint16_t HttpServer::port() const {
    if (impl_->listeners.empty()) return 0;
    boost::system::error_code ec;
    return impl_->listeners.front()->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::where() const {
    if (impl_->listeners.empty()) return std::string();
    boost::system::error_code ec;
    return EndpointText(impl_->listeners.front()->acceptor.local_endpoint(ec));
}

void HttpServer::Stop() {
    if (!thread_.joinable()) return;
    impl_->io.stop();
    thread_.join();
}
