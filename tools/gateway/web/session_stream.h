// A connection's bytes as the HTTP and WebSocket sessions see them: plain
// TCP or TLS behind one type, so that Beast's HTTP and WebSocket operations
// are made once for both kinds, not once each (over TLS each of them nests
// inside the TLS stream's own, and their code was most of the build). The
// reads and writes reach the stream beneath through one kind of completion,
// so its code, the TLS stream's above all, is made once too, in
// session_stream.cpp. The TCP stream's time-outs stay the sessions' to set.
// A stream belongs to the server's thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

// One read's, write's, handshake's or teardown's completion, whatever
// operation waits for it: a handler moved onto the heap behind a pair of
// functions. No virtual call, so that nothing here asks for a sanitizer's
// check of a dynamic type (the check needs a pipe, and fails once the
// descriptors have run out, when the accept loop still serves).
class IoCompletion {
public:
    IoCompletion() = default;
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, IoCompletion>)
    explicit IoCompletion(Handler&& handler)
        : held_(new std::decay_t<Handler>(std::forward<Handler>(handler))),
          run_(&Run<std::decay_t<Handler>>),
          drop_(&Drop<std::decay_t<Handler>>) {}
    IoCompletion(IoCompletion&& other) noexcept
        : held_(std::exchange(other.held_, nullptr)), run_(other.run_), drop_(other.drop_) {}
    IoCompletion& operator=(IoCompletion&& other) noexcept {
        if (this != &other) {
            if (held_) drop_(held_);
            held_ = std::exchange(other.held_, nullptr);
            run_ = other.run_;
            drop_ = other.drop_;
        }
        return *this;
    }
    ~IoCompletion() {
        if (held_) drop_(held_);
    }

    // Once: the handler leaves the completion before it runs.
    void operator()(boost::system::error_code ec, std::size_t bytes) {
        run_(std::exchange(held_, nullptr), ec, bytes);
    }

private:
    template <class Handler>
    static void Run(void* held, boost::system::error_code ec, std::size_t bytes) {
        const std::unique_ptr<Handler> handler(static_cast<Handler*>(held));
        (*handler)(ec, bytes);
    }
    template <class Handler>
    static void Drop(void* held) {
        delete static_cast<Handler*>(held);
    }

    void* held_ = nullptr;
    void (*run_)(void*, boost::system::error_code, std::size_t) = nullptr;
    void (*drop_)(void*) = nullptr;
};

// The first non-empty buffers of a sequence, at most kMax of them: a read or
// write of some bytes may take fewer than it was given, and the operations
// above it go on with the rest.
template <class Buffer>
struct SessionBuffers {
    static constexpr std::size_t kMax = 16;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    template <class Sequence>
    explicit SessionBuffers(const Sequence& sequence) {
        const auto end = boost::asio::buffer_sequence_end(sequence);
        for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count < kMax;
             ++it) {
            const Buffer buffer(*it);
            if (buffer.size() > 0) items[count++] = buffer;
        }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
};
using ReadBuffers = SessionBuffers<boost::asio::mutable_buffer>;
using WriteBuffers = SessionBuffers<boost::asio::const_buffer>;

class SessionStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    // Plain TCP.
    explicit SessionStream(boost::asio::ip::tcp::socket socket);
    // TLS with the server's context, its handshake still to come.
    SessionStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
    SessionStream(SessionStream&&) noexcept;
    SessionStream& operator=(SessionStream&&) noexcept;
    ~SessionStream();

    bool tls() const;
    // The TCP stream beneath: its time-outs, its socket.
    boost::beast::tcp_stream& tcp();
    executor_type get_executor() { return tcp().get_executor(); }

    // The server's side of the TLS handshake; the completion's byte count
    // is 0.
    void AsyncHandshake(IoCompletion done);
    // How a WebSocket closes the stream beneath (TLS: its close notify).
    void AsyncTeardown(boost::beast::role_type role, IoCompletion done);
    void Teardown(boost::beast::role_type role, boost::system::error_code& ec);

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        ReadSome(ReadBuffers(buffers), IoCompletion(std::forward<Handler>(handler)));
    }
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        WriteSome(WriteBuffers(buffers), IoCompletion(std::forward<Handler>(handler)));
    }

    struct Link;  // the stream beneath, plain or TLS (session_stream.cpp)

private:
    void ReadSome(const ReadBuffers& buffers, IoCompletion done);
    void WriteSome(const WriteBuffers& buffers, IoCompletion done);

    std::unique_ptr<Link> link_;
};

// What Beast's WebSocket stream calls, found by the stream's type: its
// teardown, and its close after a time-out.
template <class Handler>
void async_teardown(boost::beast::role_type role, SessionStream& stream, Handler&& handler) {
    stream.AsyncTeardown(role, IoCompletion([handler = std::forward<Handler>(handler)](
                                                boost::system::error_code ec, std::size_t) mutable {
                             handler(ec);
                         }));
}
void teardown(boost::beast::role_type role, SessionStream& stream, boost::system::error_code& ec);
void beast_close_socket(SessionStream& stream);
