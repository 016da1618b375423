// The two streams beneath a session, each made once with the one kind of
// completion.
#include "gateway/web/session_stream.h"

// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Either stream, each made once with the one kind of completion; a variant
// rather than a virtual call, as IoCompletion is.
struct SessionStream::Link {
    // The first argument is a std::in_place_type tag, which makes the variant build the chosen
    // stream where it will live instead of moving one in.
    template <class... Args>
    explicit Link(Args&&... args) : stream(std::forward<Args>(args)...) {}
    std::variant<PlainStream, TlsStream> stream;
};

// The stream sits on the heap behind link_, so moving a SessionStream moves only the pointer and
// the stream keeps its address.
SessionStream::SessionStream(asio::ip::tcp::socket socket)
    : link_(std::make_unique<Link>(std::in_place_type<PlainStream>, std::move(socket))) {}

SessionStream::SessionStream(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : link_(std::make_unique<Link>(std::in_place_type<TlsStream>, std::move(socket), tls)) {}

// Defaulted here because Link is complete only in this file. A moved-from stream has a null link_,
// so it may only be destroyed or assigned to: the other members dereference it.
SessionStream::SessionStream(SessionStream&&) noexcept = default;
SessionStream& SessionStream::operator=(SessionStream&&) noexcept = default;
SessionStream::~SessionStream() = default;

bool SessionStream::tls() const { return std::holds_alternative<TlsStream>(link_->stream); }

beast::tcp_stream& SessionStream::tcp() {
    // The return type is spelled out because a plain auto would drop the reference and try to copy
    // the stream.
    return std::visit([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); },
                      link_->stream);
}

void SessionStream::AsyncHandshake(IoCompletion done) {
    if (auto* tls = std::get_if<TlsStream>(&link_->stream)) {
        tls->async_handshake(asio::ssl::stream_base::server,
                             [done = std::move(done)](boost::system::error_code ec) mutable {
                                 // The handshake reports only an error; the 0 fills IoCompletion's
                                 // byte count.
                                 done(ec, 0);
                             });
        return;
    }
    // Nothing to shake hands over: done, as from the loop.
    asio::post(get_executor(),
               [done = std::move(done)]() mutable { done(boost::system::error_code(), 0); });
}

void SessionStream::AsyncTeardown(beast::role_type role, IoCompletion done) {
    // The visitor runs before visit returns, so its reference to done does not outlive this call.
    std::visit(
        [role, &done](auto& stream) {
            using beast::websocket::async_teardown;
            // Unqualified, so that argument-dependent lookup adds the overloads for the stream's
            // own type to Beast's generic ones.
            async_teardown(role, stream,
                           [done = std::move(done)](boost::system::error_code ec) mutable {
                               done(ec, 0);
                           });
        },
        link_->stream);
}

void SessionStream::Teardown(beast::role_type role, boost::system::error_code& ec) {
    std::visit(
        [role, &ec](auto& stream) {
            using beast::websocket::teardown;
            teardown(role, stream, ec);
        },
        link_->stream);
}

void SessionStream::ReadSome(const ReadBuffers& buffers, IoCompletion done) {
    // Given 20 non-empty buffers, ReadBuffers holds the first 16; the byte count covers only
    // those, and the caller reads again for the rest.
    std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(done)); },
               link_->stream);
}

void SessionStream::WriteSome(const WriteBuffers& buffers, IoCompletion done) {
    std::visit([&](auto& stream) { stream.async_write_some(buffers, std::move(done)); },
               link_->stream);
}

void teardown(beast::role_type role, SessionStream& stream, boost::system::error_code& ec) {
    stream.Teardown(role, ec);
}

// Closes the socket at once, with no TLS close notify; operations still pending complete with an
// error.
void beast_close_socket(SessionStream& stream) { stream.tcp().close(); }
