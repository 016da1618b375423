// POSIX sockets for the phone client.
#include "common/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll reads a negative timeout as no limit, so a deadline already past becomes 0, which looks
    // once without waiting. The cap of 1 << 30 ms, about 12 days, keeps the cast within int.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

bool Resolve(const std::string& host, uint16_t port, sockaddr_in* address, std::string* error) {
    std::memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    // A dotted address is settled here without a lookup; other text is taken as a name and goes to
    // getaddrinfo.
    if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        *error = "cannot resolve " + host;
        return false;
    }
    // Only the first result is used. The hints limit results to AF_INET, which is what makes the
    // cast to sockaddr_in valid, and the port set above stays. The copy has to come before
    // freeaddrinfo.
    address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Waits until fd is ready for events; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    // A signal can end poll early with EINTR. Each turn then works out the time left afresh, so
    // interruptions don't stretch the wait past the deadline. A true result also covers an error
    // or hang-up on fd: it says that there is something to collect, not that the next call
    // succeeds. A failure of poll itself counts as a time-out.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    // Refuses text without a colon, with nothing before the last one, or with nothing after it.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    char* end = nullptr;
    const long value = std::strtol(text.c_str() + colon + 1, &end, 10);
    // "80x" stops strtol at the x and is refused; a number too large for long comes back as
    // LONG_MAX and fails the range check. The outputs are written only after this test.
    if (*end != '\0' || value < 1 || value > 65535) return false;
    *host = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}

bool Connection::Connect(const std::string& host, uint16_t port, const std::string& from,
                         Clock::time_point deadline, std::string* error) {
    // The old connection ends here, even when the new one then fails.
    Close();
    sockaddr_in address;
    if (!Resolve(host, port, &address, error)) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *error = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    // Before the connect, so that the window offered fits it.
    if (receiveBuffer_ > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
    }
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_pton returns 0 for malformed text without setting errno, while a failed bind sets
        // it. Clearing errno first lets the message below tell the two apart.
        errno = 0;
        if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            *error = "cannot connect from " + from + ": " +
                     (errno != 0 ? std::strerror(errno) : "not an IPv4 address");
            Close();
            return false;
        }
    }
    // The socket is non-blocking only while connecting, so that the deadline can bound the wait.
    // The saved flags are put back afterwards, because Send counts on a blocking socket to take a
    // whole block.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int failure = result == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
        // The socket turns writable when the attempt ends, whether it succeeded or not. The
        // outcome is then read from SO_ERROR into failure, where 0 means connected.
        if (!WaitFor(fd_, POLLOUT, deadline)) {
            *error = "no answer from " + host + ":" + std::to_string(port) + " in time";
            Close();
            return false;
        }
        socklen_t length = sizeof(failure);
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length);
    }
    if (failure != 0) {
        *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                 std::strerror(failure);
        // Closed after the message is built, leaving open() false for the caller.
        Close();
        return false;
    }
    ::fcntl(fd_, F_SETFL, flags);
    // Turns off Nagle's algorithm, so a small block is sent without waiting for earlier data to be
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// Takes over ownership of fd, which Close or the destructor later closes. It must not be the
// descriptor already held, since that one is closed first.
void Connection::Adopt(int fd) {
    Close();
    fd_ = fd;
}

void Connection::Close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a repeated Close do nothing, which matters because Connect, Adopt and the
    // destructor all call it.
    fd_ = -1;
}

bool Connection::Send(const void* data, size_t size, std::string* error) {
    // With MSG_NOSIGNAL, a peer that has gone gives an EPIPE error here instead of a SIGPIPE that
    // would end the process. A partial send is reported as a failure and not continued.
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    *error = sent < 0 ? std::string("send failed: ") + std::strerror(errno)
                      : "send cut short: " + std::to_string(sent) + " of " + std::to_string(size);
    return false;
}

int Connection::Receive(void* data, size_t size, Clock::time_point deadline) {
    if (!WaitFor(fd_, POLLIN, deadline)) return kTimedOut;
    for (;;) {
        const ssize_t got = ::recv(fd_, data, size, 0);
        // recv gives 0 when the peer has closed its side, which is kClosed. A size of 0 would look
        // the same, so callers need to ask for at least one byte.
        if (got >= 0) return static_cast<int>(got);
        if (errno != EINTR) return kFailed;
    }
}

// One deadline covers all the pieces together. For 10 bytes arriving as 4 and then 6, have goes
// from 4 to 10 and the loop ends.
int Connection::ReceiveAll(void* data, size_t size, Clock::time_point deadline) {
    size_t have = 0;
    while (have < size) {
        const int got = Receive(static_cast<uint8_t*>(data) + have, size - have, deadline);
        // Bytes that arrived before the failure stay in data, but their count is not returned.
        if (got <= 0) return got;
        have += static_cast<size_t>(got);
    }
    return static_cast<int>(size);
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool ListeningSocket::Listen(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        *error = address + " is not an IPv4 address";
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Accepted connections take it from the listening socket.
    if (fd_ >= 0 && receiveBuffer_ > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof(receiveBuffer_));
    }
    // The chain stops at the first step that fails, so errno belongs to that step. SO_REUSEADDR
    // only helps when set before bind; it lets a restarted tool take a port whose old connections
    // are still in TIME_WAIT.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        return false;
    }
    // With port 0 the system picks the port at bind, so the real number is read back for port().
    socklen_t length = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    return true;
}

bool ListeningSocket::Accept(Connection* connection, Clock::time_point deadline, std::string* peer,
                             std::string* error) {
    if (!WaitFor(fd_, POLLIN, deadline)) {
        *error = "no connection came in time";
        return false;
    }
    sockaddr_in remote{};
    socklen_t length = sizeof(remote);
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        *error = std::string("accept failed: ") + std::strerror(errno);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof(text));
    *peer = std::string(text) + ":" + std::to_string(ntohs(remote.sin_port));
    // Handed over last, so a time-out or failed accept leaves the caller's connection as it was.
    connection->Adopt(fd);
    return true;
}
