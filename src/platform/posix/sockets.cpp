// IPv4 sockets over BSD sockets with Winsock's meaning: time-outs in
// milliseconds, linger in seconds, -1 for an error or a time-out, sends that
// never raise SIGPIPE, EINTR retried here, readability through poll (a
// descriptor may exceed FD_SETSIZE). Descriptors never leak into children.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/send_size.h"
#include "platform/socket_error.h"
#include "platform/socket_table.h"
#include "platform/wait_fault.h"

namespace platform {

// Maps the library's socket calls onto Linux system calls and turns each outcome into a return
// value with an optional Error beside it. Done, Failure and Counted pass errno to Classify, which
// picks the kind of error. Stream sockets, opened or accepted, enter the socket table through
// Tracked and leave it in SocketClose. A connect comes in two steps: SocketConnectStart makes the
// socket non-blocking and begins, then SocketConnectWait is called until the state settles, and
// the caller restores blocking mode. A null error pointer means that the caller wants no reason.
static_assert(sizeof(Socket) >= sizeof(int), "a descriptor fits a Socket");
// Native turns the invalid socket into -1, which the system refuses with EBADF, so a call given it
// fails like any other.
static_assert(static_cast<int>(kInvalidSocket) == -1, "the invalid socket is descriptor -1");

namespace {

int Native(Socket s) { return static_cast<int>(s); }

// What a failed call's errno means. EAGAIN on a blocking socket is its
// SO_SNDTIMEO or SO_RCVTIMEO running out.
Error::Kind Classify(int fd, int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two codes differ, since a repeated case label would not build.
        case EWOULDBLOCK:
#endif
        {
            // The socket's mode tells a time limit that ran out from a call that had nothing to do
            // yet. This fcntl may change errno, which is why the code comes in as a parameter.
            const int flags = fcntl(fd, F_GETFL);
            return flags >= 0 && (flags & O_NONBLOCK) == 0 ? Error::kTimedOut : Error::kWouldBlock;
        }
        case EPIPE:
        case ENOTCONN:
        case ESHUTDOWN: return Error::kClosed;
        // ETIMEDOUT is TCP giving up on the peer, not a send or receive time-out, so it counts as
        // a lost connection.
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT: return Error::kReset;
        default: return Error::kOther;
    }
}

Error Failure(int fd, int code) { return Error(Classify(fd, code), code); }

// A call's outcome with errno saved at once: the caller passes the call's
// own test of success, evaluated before this reads errno.
bool Done(int fd, bool ok, Error* error) {
    const int code = errno;
    if (error != nullptr) *error = ok ? Error() : Failure(fd, code);
    return ok;
}

// The size handed to the system is that of Value, so the argument must have the exact type the
// option expects: int, linger or timeval.
template <typename Value>
bool SetOption(Socket s, int name, const Value& value, Error* error) {
    return Done(Native(s), setsockopt(Native(s), SOL_SOCKET, name, &value, sizeof(value)) == 0,
                error);
}

// 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec at 999000 or less, as the system
// requires. Zero stays zero, which SO_SNDTIMEO and SO_RCVTIMEO take as no limit.
timeval Timeval(uint32_t milliseconds) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return value;
}

// The address must already be in network byte order and is stored as it is; the port comes in host
// order and is swapped here.
sockaddr_in Ipv4(uint32_t address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    return where;
}

// A tracked stream socket, or kInvalidSocket with the descriptor closed; a
// full table fails as the system's own limit on descriptors does.
Socket Tracked(int fd, int code, Error* error) {
    if (fd < 0) {
        if (error != nullptr) *error = Failure(fd, code);
        return kInvalidSocket;
    }
    const Socket s = static_cast<Socket>(fd);
    if (!TrackSocket(s)) {
        close(fd);
        if (error != nullptr) *error = Error(Error::kOther, EMFILE);
        return kInvalidSocket;
    }
    if (error != nullptr) *error = Error();
    return s;
}

// The count as Winsock gives it, and the reason beside it.
int32_t Counted(int fd, ssize_t moved, int code, Error* error) {
    // The cast to int32_t loses nothing, because callers ask for at most INT32_MAX bytes. A count
    // of 0 is a success here; SocketReceive gives it its further meaning.
    if (error != nullptr) *error = moved < 0 ? Failure(fd, code) : Error();
    return moved < 0 ? -1 : static_cast<int32_t>(moved);
}

// The one connect call of this backend: 0, or the errno of the failure.
int Connect(Socket s, uint32_t address, uint16_t port) {
    // Returns the bare errno instead of using Done, because SocketConnectStart must sort out the
    // codes that mean the connect is still going on.
    const sockaddr_in where = Ipv4(address, port);
    return connect(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0
               ? 0
               : errno;
}

}  // namespace

Socket SocketOpenStream(Error* error) {
    // SOCK_CLOEXEC applies from the descriptor's creation; a later fcntl would leave a moment in
    // which another thread's fork and exec could inherit it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return Tracked(fd, errno, error);
}

Socket SocketOpenDatagram(Error* error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A datagram socket is not entered in the socket table, so a full table does not stop it from
    // opening.
    Done(fd, fd >= 0, error);
    return fd < 0 ? kInvalidSocket : static_cast<Socket>(fd);
}

bool SocketSetBlocking(Socket s, bool blocking, Error* error) {
    const int flags = fcntl(Native(s), F_GETFL);
    if (!Done(Native(s), flags >= 0, error)) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The other status flags are kept. When the mode is already right no second call is made, and
    // the error was cleared by the Done above.
    return wanted == flags || Done(Native(s), fcntl(Native(s), F_SETFL, wanted) == 0, error);
}

// With on set and seconds 0, closing a connected TCP socket drops unsent data and resets the
// connection.
bool SocketSetLinger(Socket s, bool on, uint16_t seconds, Error* error) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return SetOption(s, SO_LINGER, value, error);
}

bool SocketSetSendTimeout(Socket s, uint32_t milliseconds, Error* error) {
    return SetOption(s, SO_SNDTIMEO, Timeval(milliseconds), error);
}

bool SocketSetReceiveTimeout(Socket s, uint32_t milliseconds, Error* error) {
    return SetOption(s, SO_RCVTIMEO, Timeval(milliseconds), error);
}

bool SocketSetReceiveBuffer(Socket s, int32_t bytes, Error* error) {
    return SetOption(s, SO_RCVBUF, static_cast<int>(bytes), error);
}

bool SocketSetSendBuffer(Socket s, int32_t bytes, Error* error) {
    return SetOption(s, SO_SNDBUF, static_cast<int>(bytes), error);
}

bool SocketSetReuseAddress(Socket s, Error* error) {
    return SetOption(s, SO_REUSEADDR, int{1}, error);
}

// Port 0 lets the system choose a free port, which SocketLocalPort then tells.
bool SocketBind(Socket s, uint32_t address, uint16_t port, Error* error) {
    const sockaddr_in where = Ipv4(address, port);
    return Done(Native(s),
                bind(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0,
                error);
}

bool SocketListen(Socket s, int32_t backlog, Error* error) {
    const int queue = backlog == kLargestBacklog ? SOMAXCONN : backlog;
    return Done(Native(s), listen(Native(s), queue) == 0, error);
}

// accept4 without SOCK_NONBLOCK hands the connection over in blocking mode.
Socket SocketAccept(Socket s, uint32_t* peerAddress, Error* error) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd;
    do {
        // accept4 overwrites length with the size of the peer's address, so each attempt starts
        // from the full size again.
        length = sizeof(peer);
        fd = accept4(Native(s), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const Socket accepted = Tracked(fd, errno, error);
    if (accepted != kInvalidSocket && peerAddress != nullptr) {
        *peerAddress = peer.sin_addr.s_addr;
    }
    return accepted;
}

ConnectState SocketConnectStart(Socket s, uint32_t address, uint16_t port, Error* error) {
    // The mode must change before the connect, or the call would block. The socket stays
    // non-blocking afterwards, whatever the result.
    if (!SocketSetBlocking(s, false, error)) return ConnectState::kFailed;
    const int failure = Connect(s, address, port);
    // An interrupted connect goes on in the background, like one under way.
    const bool failed = failure != 0 && failure != EINPROGRESS && failure != EINTR;
    // EINPROGRESS, for example, clears the error and gives kUnderWay, while ECONNREFUSED gives
    // kFailed with kind kOther.
    if (error != nullptr) *error = failed ? Failure(Native(s), failure) : Error();
    if (failure == 0) return ConnectState::kConnected;
    return failed ? ConnectState::kFailed : ConnectState::kUnderWay;
}

ConnectState SocketConnectWait(Socket s, uint32_t timeoutMs, Error* error) {
    pollfd entry{Native(s), POLLOUT, 0};
    // poll takes an int, and a negative one waits without end; the clamp keeps large time-outs
    // from turning negative.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
    if (ready < 0 && errno != EINTR) {
        Done(entry.fd, false, error);
        return ConnectState::kFailed;
    }
    // Still under way; a signal only cut the wait short.
    if (ready <= 0) {
        if (error != nullptr) *error = Error();
        return ConnectState::kUnderWay;
    }
    // POLLOUT is raised for a connect that failed as well as for one that succeeded; only SO_ERROR
    // tells them apart. Reading it also clears it in the socket.
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (!Done(entry.fd, getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0, error)) {
        return ConnectState::kFailed;
    }
    if (pending == 0) return ConnectState::kConnected;
    // The connect's own failure, not the poll's.
    if (error != nullptr) *error = Failure(entry.fd, pending);
    return ConnectState::kFailed;
}

int32_t SocketSend(Socket s, const void* data, int32_t size, Error* error) {
    // Turned into a size_t, a negative size would become a huge one.
    if (size < 0) {
        if (error != nullptr) *error = Error(Error::kOther, EINVAL);
        return -1;
    }
    if (SendRefused(s)) {
        if (error != nullptr) *error = Error(Error::kWouldBlock, EAGAIN);
        return -1;
    }
    ssize_t sent;
    // EINTR is reported only when no byte was taken, so the retry cannot send anything twice. The
    // count may still be below size, and the rest is the caller's to send.
    do {
        sent = send(Native(s), data, static_cast<size_t>(SendSize(size)), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return Counted(Native(s), sent, errno, error);
}

int32_t SocketSendPieces(Socket s, const SendPiece* pieces, int32_t count, Error* error) {
    SendPiece taken[kMaxSendPieces];
    // Checks the pieces and trims them to SendSize of their total: with a limit of 120, pieces of
    // 100 and 50 bytes become 100 and 20.
    const int32_t parts = TakePieces(pieces, count, taken, error, EINVAL);
    if (parts < 0) return -1;
    if (SendRefused(s)) {
        if (error != nullptr) *error = Error(Error::kWouldBlock, EAGAIN);
        return -1;
    }
    iovec native[kMaxSendPieces];
    for (int32_t i = 0; i < parts; ++i) {
        // iovec serves reads as well, so its pointer is not const; sendmsg only reads through it.
        native[i] = iovec{const_cast<void*>(taken[i].data), static_cast<size_t>(taken[i].size)};
    }
    msghdr message{};
    message.msg_iov = native;
    message.msg_iovlen = static_cast<size_t>(parts);
    ssize_t sent;
    do {
        sent = sendmsg(Native(s), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return Counted(Native(s), sent, errno, error);
}

int32_t SocketReceive(Socket s, void* buffer, int32_t size, Error* error) {
    if (size < 0) {
        if (error != nullptr) *error = Error(Error::kOther, EINVAL);
        return -1;
    }
    ssize_t got;
    do {
        got = recv(Native(s), buffer, static_cast<size_t>(size), 0);
    } while (got < 0 && errno == EINTR);
    const int32_t count = Counted(Native(s), got, errno, error);
    // On a stream, 0 bytes for a non-empty request is the peer's orderly end: the result stays 0
    // and the error says kClosed. A request for 0 bytes proves nothing, so it is left out.
    if (count == 0 && size > 0 && error != nullptr) *error = Error(Error::kClosed);
    return count;
}

int32_t StreamingSendBuffer(bool, bool) { return 0; }

int64_t SocketBytesAcked(Socket s) {
    tcp_info info{};
    socklen_t size = sizeof(info);
    // The kernel sets size to what it filled in. An older one may stop short of tcpi_bytes_acked,
    // and then -1 says unknown, where 0 would mean that nothing was acknowledged.
    if (getsockopt(Native(s), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        return -1;
    }
    return static_cast<int64_t>(info.tcpi_bytes_acked);
}

// Linux reports the size it keeps, twice the one asked for.
int32_t SocketSendCapacity(Socket s) {
    int size = 0;
    socklen_t length = sizeof(size);
    if (getsockopt(Native(s), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size < 0) return 0;
    return size;
}

// As select does, a closed or failed connection counts as readable: the
// receive that follows reports it.
WaitResult SocketWaitReadable(Socket s, uint32_t timeoutMs, Error* error) {
    pollfd entry{Native(s), POLLIN, 0};
    // A fixed deadline keeps signals from stretching the wait: with 1000 ms asked and a signal
    // after 300, the next poll gets about 700.
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        const uint64_t left = now < deadline ? deadline - now : 0;
        const int ready = poll(&entry, 1, static_cast<int>(std::min<uint64_t>(left, INT32_MAX)));
        // Saved before WaitFaulted, whose own socket calls may change errno.
        const int code = errno;
        // poll counts a descriptor that is not open as ready, with POLLNVAL set, so this test must
        // come before ready is taken as readable.
        if (WaitFaulted(s) || (ready > 0 && (entry.revents & POLLNVAL) != 0)) {
            if (error != nullptr) *error = Error(Error::kOther, EBADF);
            return WaitResult::kFailed;
        }
        if (ready >= 0) {
            if (error != nullptr) *error = Error();
            return ready > 0 ? WaitResult::kReadable : WaitResult::kTimedOut;
        }
        if (code != EINTR) {
            if (error != nullptr) *error = Failure(entry.fd, code);
            return WaitResult::kFailed;
        }
    }
}

bool SocketShutdown(Socket s, Error* error) {
    // Ends both directions but keeps the descriptor open and tracked; SocketClose is still needed.
    return Done(Native(s), shutdown(Native(s), SHUT_RDWR) == 0, error);
}

bool SocketShutdownSend(Socket s, Error* error) {
    return Done(Native(s), shutdown(Native(s), SHUT_WR) == 0, error);
}

// BSD sockets need no start-up call, unlike Winsock.
bool SocketsStarted() { return true; }

// The descriptor leaves the table before it can be reused. close is not
// retried on EINTR: Linux has released the descriptor by then.
void SocketClose(Socket s) {
    if (s == kInvalidSocket) return;
    UntrackSocket(s);
    close(Native(s));
}

uint16_t SocketLocalPort(Socket s, Error* error) {
    sockaddr_in where{};
    socklen_t length = sizeof(where);
    if (!Done(Native(s), getsockname(Native(s), reinterpret_cast<sockaddr*>(&where), &length) == 0,
              error)) {
        return 0;
    }
    // sin_port has a meaning only in an IPv4 address. The 0 returned here and above also stands
    // for a socket not yet bound, so only error tells these cases apart.
    if (where.sin_family != AF_INET) {
        if (error != nullptr) *error = Error(Error::kOther, EAFNOSUPPORT);
        return 0;
    }
    return ntohs(where.sin_port);
}

// Both outputs must be non-null and are zeroed first, so a failure leaves 0 in each. The address
// is in network order, the port in host order.
bool SocketPeer(Socket s, uint32_t* address, uint16_t* port, Error* error) {
    sockaddr_in where{};
    socklen_t length = sizeof(where);
    *address = 0;
    *port = 0;
    if (!Done(Native(s), getpeername(Native(s), reinterpret_cast<sockaddr*>(&where), &length) == 0,
              error)) {
        return false;
    }
    if (where.sin_family != AF_INET) {
        if (error != nullptr) *error = Error(Error::kOther, EAFNOSUPPORT);
        return false;
    }
    *address = where.sin_addr.s_addr;
    *port = ntohs(where.sin_port);
    return true;
}

bool PortHeld(int32_t code, uint16_t) { return code == EADDRINUSE; }

// The GNU strerror_r may hand back a text of its own instead of filling ours.
void NativeErrorMessage(int32_t code, char* buffer, uint32_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    const char* message = strerror_r(static_cast<int>(code), buffer, size);
    // snprintf cuts a long text to size and ends it with a null. Copying the buffer onto itself
    // would be undefined, hence the second test.
    if (message != nullptr && message != buffer) std::snprintf(buffer, size, "%s", message);
}

uint32_t AddressFromText(const char* text) {
    return text != nullptr ? inet_addr(text) : INADDR_NONE;
}

}  // namespace platform
