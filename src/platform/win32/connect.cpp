// The watched connect over a non-blocking socket: Winsock reports a finished
// connect as writable and a failed one in the exception set.
#include "platform/win32/native.h"

namespace platform {

int32_t SocketConnectStart(Socket s, uint32_t address, uint16_t port) {
    if (!SocketSetBlocking(s, false)) return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&where);
    if (connect(static_cast<SOCKET>(s), to, sizeof(where)) == 0) return 1;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int32_t SocketConnectWait(Socket s, uint32_t timeoutMs) {
    const SOCKET native = static_cast<SOCKET>(s);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native, &writable);
    FD_SET(native, &failed);
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000L};
    const int ready = select(0, nullptr, &writable, &failed, &timeout);
    if (ready == SOCKET_ERROR) return -1;
    if (ready == 0) return 0;
    return FD_ISSET(native, &failed) ? -1 : 1;
}

}  // namespace platform
