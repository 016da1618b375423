// IPv4 sockets over Winsock 2, with the Win32 meaning of every option. The
// host process has started Winsock before the library's first call.
#include <cstdio>
#include <cstring>

#include "platform/send_size.h"
#include "platform/socket_table.h"
#include "platform/wait_fault.h"
#include "platform/win32/native.h"

namespace platform {

static_assert(sizeof(Socket) == sizeof(SOCKET), "a SOCKET fits a Socket");
static_assert(kInvalidSocket == INVALID_SOCKET, "one invalid-socket value");

namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

template <typename Value>
bool SetOption(Socket s, int name, const Value& value) {
    return native::SocketOk(setsockopt(Native(s), SOL_SOCKET, name,
                                       reinterpret_cast<const char*>(&value),
                                       static_cast<int>(sizeof(value))));
}

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    return where;
}

// A tracked stream socket, or kInvalidSocket with the socket closed.
Socket Tracked(SOCKET native) {
    if (native == INVALID_SOCKET) return kInvalidSocket;
    if (!TrackSocket(native)) {
        closesocket(native);
        return kInvalidSocket;
    }
    return native;
}

// What a failed call's WSAGetLastError means.
Error Classify(int code) {
    switch (code) {
        case WSAETIMEDOUT: return Error::kTimedOut;
        case WSAEWOULDBLOCK: return Error::kWouldBlock;
        case WSAESHUTDOWN:
        case WSAENOTCONN:
        case WSAEDISCON: return Error::kClosed;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET: return Error::kReset;
        default: return Error::kOther;
    }
}

// The count as the callers take it, and the reason beside it, taken before
// any other call can overwrite the thread's last error.
int32_t Counted(int result, Error* error) {
    if (result == SOCKET_ERROR) {
        if (error != nullptr) *error = Classify(WSAGetLastError());
        return -1;
    }
    if (error != nullptr) *error = Error::kNone;
    return static_cast<int32_t>(result);
}

// The one connect call of this backend: 0, or the WSA error of the failure.
int Connect(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    return native::SocketOk(connect(Native(s), reinterpret_cast<const sockaddr*>(&where),
                                    sizeof(where)))
               ? 0
               : WSAGetLastError();
}

}  // namespace

Socket SocketOpenStream() { return Tracked(socket(AF_INET, SOCK_STREAM, 0)); }
Socket SocketOpenDatagram() { return socket(AF_INET, SOCK_DGRAM, 0); }

bool SocketSetBlocking(Socket s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return native::SocketOk(ioctlsocket(Native(s), FIONBIO, &nonBlocking));
}

bool SocketSetLinger(Socket s, bool on, uint16_t seconds) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return SetOption(s, SO_LINGER, value);
}

// Winsock takes both time-outs as a DWORD of milliseconds.
bool SocketSetSendTimeout(Socket s, uint32_t milliseconds) {
    return SetOption(s, SO_SNDTIMEO, static_cast<DWORD>(milliseconds));
}

bool SocketSetReceiveTimeout(Socket s, uint32_t milliseconds) {
    return SetOption(s, SO_RCVTIMEO, static_cast<DWORD>(milliseconds));
}

bool SocketSetReceiveBuffer(Socket s, int32_t bytes) {
    return SetOption(s, SO_RCVBUF, static_cast<int>(bytes));
}

bool SocketSetSendBuffer(Socket s, int32_t bytes) {
    return SetOption(s, SO_SNDBUF, static_cast<int>(bytes));
}

// Winsock's SO_REUSEADDR would let another socket take over a live port and
// its phones; a plain bind already passes connections in TIME_WAIT.
bool SocketSetReuseAddress(Socket s) { return SetOption(s, SO_EXCLUSIVEADDRUSE, BOOL{TRUE}); }

bool SocketBind(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    return native::SocketOk(
        bind(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)));
}

// WSAEACCES: another socket holds the port for its exclusive use.
int32_t SocketBindReport(Socket s, uint32_t address, uint16_t port) {
    const sockaddr_in where = Ipv4(address, port);
    if (bind(Native(s), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) !=
        SOCKET_ERROR) {
        return kBindOk;
    }
    const int error = WSAGetLastError();
    return error == WSAEADDRINUSE || error == WSAEACCES ? kBindInUse : kBindFailed;
}

bool SocketListen(Socket s, int32_t backlog) {
    return native::SocketOk(listen(Native(s), backlog));
}

// Winsock hands an accepted socket the listening socket's mode; callers get
// it in blocking mode.
Socket SocketAccept(Socket s, uint32_t* peerAddress) {
    sockaddr_in peer{};
    int length = sizeof(peer);
    const Socket accepted =
        Tracked(accept(Native(s), reinterpret_cast<sockaddr*>(&peer), &length));
    if (accepted == kInvalidSocket) return kInvalidSocket;
    if (!SocketSetBlocking(accepted, true)) {
        SocketClose(accepted);
        return kInvalidSocket;
    }
    if (peerAddress != nullptr) *peerAddress = peer.sin_addr.s_addr;
    return accepted;
}

bool SocketConnect(Socket s, uint32_t address, uint16_t port) {
    return Connect(s, address, port) == 0;
}

int32_t SocketConnectStart(Socket s, uint32_t address, uint16_t port) {
    if (!SocketSetBlocking(s, false)) return -1;
    const int failure = Connect(s, address, port);
    if (failure == 0) return 1;
    return failure == WSAEWOULDBLOCK ? 0 : -1;
}

// Winsock reports a finished connect as writable and a failed one in the
// exception set.
int32_t SocketConnectWait(Socket s, uint32_t timeoutMs) {
    const SOCKET native = Native(s);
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
    if (!FD_ISSET(native, &failed)) return 1;
    int pending = 0;
    int size = sizeof(pending);
    // The connect's own failure, for SocketErrorText.
    if (getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) == 0 &&
        pending != 0) {
        WSASetLastError(pending);
    }
    return -1;
}

int32_t SocketSend(Socket s, const void* data, int32_t size, Error* error) {
    if (size < 0) {
        if (error != nullptr) *error = Error::kOther;
        return -1;
    }
    return Counted(send(Native(s), static_cast<const char*>(data), SendSize(size), 0), error);
}

int32_t SocketSendPieces(Socket s, const SendPiece* pieces, int32_t count, Error* error) {
    SendPiece taken[kMaxSendPieces];
    const int32_t parts = TakePieces(pieces, count, taken, error);
    if (parts < 0) return -1;
    WSABUF native[kMaxSendPieces];
    for (int32_t i = 0; i < parts; ++i) {
        native[i].len = static_cast<ULONG>(taken[i].size);
        native[i].buf = static_cast<char*>(const_cast<void*>(taken[i].data));
    }
    // Without an overlapped structure the call completes or fails at once.
    DWORD sent = 0;
    const int result =
        WSASend(Native(s), native, static_cast<DWORD>(parts), &sent, 0, nullptr, nullptr);
    return Counted(result == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(sent), error);
}

int32_t SocketReceive(Socket s, void* buffer, int32_t size, Error* error) {
    const int32_t count = Counted(recv(Native(s), static_cast<char*>(buffer), size, 0), error);
    if (count == 0 && size > 0 && error != nullptr) *error = Error::kClosed;
    return count;
}

// Winsock has no count of the bytes the peer has yet to acknowledge.
int32_t SocketUnackedBytes(Socket) { return -1; }

int32_t SocketWaitReadable(Socket s, uint32_t timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(s), &readable);
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000L};
    // The first argument is ignored by Winsock.
    const int ready = select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR || WaitFaulted(s)) return -1;
    return ready > 0 ? 1 : 0;
}

// A shutdown alone can leave a receive or send that another thread has
// blocked in waiting for its time-out; cancelling the socket's I/O makes it
// return at once, as it does on POSIX.
void SocketShutdown(Socket s) {
    shutdown(Native(s), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr);
}
// The socket leaves the table before its handle can be reused.
void SocketClose(Socket s) {
    if (s == kInvalidSocket) return;
    UntrackSocket(s);
    closesocket(Native(s));
}

uint16_t SocketLocalPort(Socket s) {
    sockaddr_in where{};
    int length = sizeof(where);
    if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        where.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(where.sin_port);
}

bool SocketPeer(Socket s, uint32_t* address, uint16_t* port) {
    sockaddr_in where{};
    int length = sizeof(where);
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
    const int error = WSAGetLastError();
    if (size == 0) return;
    char text[128];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text, sizeof(text),
                                  nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        // Systems without Winsock's message table (Wine) still name the
        // common ones.
        const char* name = "socket error";
        switch (error) {
            case WSAEADDRINUSE: name = "Address already in use"; break;
            case WSAECONNREFUSED: name = "Connection refused"; break;
            case WSAETIMEDOUT: name = "Connection timed out"; break;
            case WSAEHOSTUNREACH: name = "No route to host"; break;
            case WSAENETUNREACH: name = "Network is unreachable"; break;
            case WSAEACCES: name = "Permission denied"; break;
            case WSAEADDRNOTAVAIL: name = "Cannot assign requested address"; break;
            default: break;
        }
        std::snprintf(buffer, size, "%s (%d)", name, error);
        return;
    }
    text[length] = '\0';
    std::snprintf(buffer, size, "%s (%d)", text, error);
}

uint32_t AddressFromText(const char* text) { return inet_addr(text); }

}  // namespace platform
