// The watched connect over a non-blocking socket: poll for writability, then
// the pending error tells whether the connect succeeded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

#include "platform/platform.h"

namespace platform {

int32_t SocketConnectStart(Socket s, uint32_t address, uint16_t port) {
    if (!SocketSetBlocking(s, false)) return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&where);
    if (connect(static_cast<int>(s), to, sizeof(where)) == 0) return 1;
    // An interrupted connect goes on in the background, like one under way.
    return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

int32_t SocketConnectWait(Socket s, uint32_t timeoutMs) {
    pollfd entry{};
    entry.fd = static_cast<int>(s);
    entry.events = POLLOUT;
    const int ready = poll(&entry, 1, static_cast<int>(timeoutMs));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
    return pending == 0 ? 1 : -1;
}

}  // namespace platform
