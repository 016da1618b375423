// IPv4 sockets over BSD sockets with Winsock's meaning: time-outs in
// milliseconds, linger in seconds, -1 for an error or a time-out, sends that
// never raise SIGPIPE, EINTR retried here, readability through poll (a
// descriptor may exceed FD_SETSIZE). Descriptors never leak into children.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/send_size.h"
#include "platform/socket_table.h"
#include "platform/wait_fault.h"

namespace platform {

static_assert(sizeof(Socket) >= sizeof(int), "a descriptor fits a Socket");
static_assert(static_cast<int>(kInvalidSocket) == -1, "the invalid socket is descriptor -1");

namespace {

int Native(Socket s) { return static_cast<int>(s); }

template <typename Value>
bool SetOption(Socket s, int name, const Value& value) {
    return setsockopt(Native(s), SOL_SOCKET, name, &value, sizeof(value)) == 0;
}

timeval Timeval(uint32_t milliseconds) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return value;
}

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    return where;
}

// A tracked stream socket, or kInvalidSocket with the descriptor closed.
Socket Tracked(int fd) {
    if (fd < 0) return kInvalidSocket;
    const Socket s = static_cast<Socket>(fd);
    if (!TrackSocket(s)) {
        close(fd);
        return kInvalidSocket;
    }
    return s;
}

// What a failed call's errno means. EAGAIN on a blocking socket is its
// SO_SNDTIMEO or SO_RCVTIMEO running out.
Error Classify(int fd, int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        {
            const int flags = fcntl(fd, F_GETFL);
            return flags >= 0 && (flags & O_NONBLOCK) == 0 ? Error::kTimedOut : Error::kWouldBlock;
        }
        case EPIPE:
        case ENOTCONN:
        case ESHUTDOWN: return Error::kClosed;
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT: return Error::kReset;
        default: return Error::kOther;
    }
}

// The count as Winsock gives it, and the reason beside it.
int32_t Counted(int fd, ssize_t moved, int code, Error* error) {
    if (error != nullptr) *error = moved < 0 ? Classify(fd, code) : Error::kNone;
    return moved < 0 ? -1 : static_cast<int32_t>(moved);
}

// The one connect call of this backend: 0, or the errno of the failure.
int Connect(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    return connect(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0
               ? 0
               : errno;
}

// A connect cut short by a signal goes on in the kernel: wait for its end.
bool FinishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

Socket SocketOpenStream() { return Tracked(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

Socket SocketOpenDatagram() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kInvalidSocket : static_cast<Socket>(fd);
}

bool SocketSetBlocking(Socket s, bool blocking) {
    const int flags = fcntl(Native(s), F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(Native(s), F_SETFL, wanted) == 0;
}

bool SocketSetLinger(Socket s, bool on, uint16_t seconds) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return SetOption(s, SO_LINGER, value);
}

bool SocketSetSendTimeout(Socket s, uint32_t milliseconds) {
    return SetOption(s, SO_SNDTIMEO, Timeval(milliseconds));
}

bool SocketSetReceiveTimeout(Socket s, uint32_t milliseconds) {
    return SetOption(s, SO_RCVTIMEO, Timeval(milliseconds));
}

bool SocketSetReceiveBuffer(Socket s, int32_t bytes) {
    return SetOption(s, SO_RCVBUF, static_cast<int>(bytes));
}

bool SocketSetSendBuffer(Socket s, int32_t bytes) {
    return SetOption(s, SO_SNDBUF, static_cast<int>(bytes));
}

bool SocketSetReuseAddress(Socket s) { return SetOption(s, SO_REUSEADDR, int{1}); }

bool SocketBind(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    return bind(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0;
}

int32_t SocketBindReport(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    if (bind(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0) {
        return kBindOk;
    }
    return errno == EADDRINUSE ? kBindInUse : kBindFailed;
}

bool SocketListen(Socket s, int32_t backlog) { return listen(Native(s), backlog) == 0; }

// accept4 without SOCK_NONBLOCK hands the connection over in blocking mode.
Socket SocketAccept(Socket s, uint32_t* peerAddress) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd;
    do {
        length = sizeof(peer);
        fd = accept4(Native(s), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const Socket accepted = Tracked(fd);
    if (accepted != kInvalidSocket && peerAddress != nullptr) {
        *peerAddress = peer.sin_addr.s_addr;
    }
    return accepted;
}

bool SocketConnect(Socket s, uint32_t address, uint16_t port) {
    const int failure = Connect(s, address, port);
    return failure == 0 || (failure == EINTR && FinishInterruptedConnect(Native(s)));
}

int32_t SocketConnectStart(Socket s, uint32_t address, uint16_t port) {
    if (!SocketSetBlocking(s, false)) return -1;
    const int failure = Connect(s, address, port);
    if (failure == 0) return 1;
    // An interrupted connect goes on in the background, like one under way.
    return failure == EINPROGRESS || failure == EINTR ? 0 : -1;
}

int32_t SocketConnectWait(Socket s, uint32_t timeoutMs) {
    pollfd entry{Native(s), POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
    if (pending == 0) return 1;
    errno = pending;  // the connect's own failure, for SocketErrorText
    return -1;
}

int32_t SocketSend(Socket s, const void* data, int32_t size, Error* error) {
    if (size < 0) {
        if (error != nullptr) *error = Error::kOther;
        return -1;
    }
    ssize_t sent;
    do {
        sent = send(Native(s), data, static_cast<size_t>(SendSize(size)), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return Counted(Native(s), sent, errno, error);
}

int32_t SocketSendPieces(Socket s, const SendPiece* pieces, int32_t count, Error* error) {
    SendPiece taken[kMaxSendPieces];
    const int32_t parts = TakePieces(pieces, count, taken, error);
    if (parts < 0) return -1;
    iovec native[kMaxSendPieces];
    for (int32_t i = 0; i < parts; ++i) {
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
        if (error != nullptr) *error = Error::kOther;
        return -1;
    }
    ssize_t got;
    do {
        got = recv(Native(s), buffer, static_cast<size_t>(size), 0);
    } while (got < 0 && errno == EINTR);
    const int32_t count = Counted(Native(s), got, errno, error);
    if (count == 0 && size > 0 && error != nullptr) *error = Error::kClosed;
    return count;
}

// As select does, a closed or failed connection counts as readable: the
// receive that follows reports it.
// TIOCOUTQ is SIOCOUTQ on a TCP socket: its bytes not yet acknowledged.
int32_t SocketUnackedBytes(Socket s) {
    int queued = 0;
    if (ioctl(Native(s), TIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return queued;
}

int32_t SocketWaitReadable(Socket s, uint32_t timeoutMs) {
    pollfd entry{Native(s), POLLIN, 0};
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        const uint64_t left = now < deadline ? deadline - now : 0;
        const int ready = poll(&entry, 1, static_cast<int>(std::min<uint64_t>(left, INT32_MAX)));
        if (WaitFaulted(s)) return -1;
        if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? -1 : 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void SocketShutdown(Socket s) { shutdown(Native(s), SHUT_RDWR); }

// The descriptor leaves the table before it can be reused. close is not
// retried on EINTR: Linux has released the descriptor by then.
void SocketClose(Socket s) {
    if (s == kInvalidSocket) return;
    UntrackSocket(s);
    close(Native(s));
}

uint16_t SocketLocalPort(Socket s) {
    sockaddr_in where{};
    socklen_t length = sizeof(where);
    if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        where.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(where.sin_port);
}

bool SocketPeer(Socket s, uint32_t* address, uint16_t* port) {
    sockaddr_in where{};
    socklen_t length = sizeof(where);
    *address = 0;
    *port = 0;
    if (getpeername(Native(s), reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        where.sin_family != AF_INET) {
        return false;
    }
    *address = where.sin_addr.s_addr;
    *port = ntohs(where.sin_port);
    return true;
}

void SocketErrorText(char* buffer, uint32_t size) {
    const int error = errno;
    if (size == 0) return;
    char text[128] = "unknown error";
    // The GNU strerror_r may hand back a text of its own instead of filling ours.
    const char* message = strerror_r(error, text, sizeof(text));
    std::snprintf(buffer, size, "%s (%d)", message != nullptr ? message : text, error);
}

uint32_t AddressFromText(const char* text) {
    return text != nullptr ? inet_addr(text) : INADDR_NONE;
}

}  // namespace platform
