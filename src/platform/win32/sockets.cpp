// IPv4 sockets over Winsock 2, with the Win32 meaning of every option. The
// host process has started Winsock before the library's first call.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/send_size.h"
#include "platform/socket_error.h"
#include "platform/socket_table.h"
#include "platform/wait_fault.h"
#include "platform/win32/native.h"

namespace platform {

static_assert(sizeof(Socket) == sizeof(SOCKET), "a SOCKET fits a Socket");
static_assert(kInvalidSocket == INVALID_SOCKET, "one invalid-socket value");

namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// What a failed call's WSAGetLastError means.
Error::Kind Classify(int code) {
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

Error Failure(int code) { return Error(Classify(code), code); }

// A call's outcome with the thread's last error saved at once: the caller
// passes the call's own test of success, evaluated before this reads it.
bool Done(bool ok, Error* error) {
    if (error != nullptr) *error = ok ? Error() : Failure(WSAGetLastError());
    return ok;
}

template <typename Value>
bool SetOption(Socket s, int name, const Value& value, Error* error) {
    return Done(native::SocketOk(setsockopt(Native(s), SOL_SOCKET, name,
                                            reinterpret_cast<const char*>(&value),
                                            static_cast<int>(sizeof(value)))),
                error);
}

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    return where;
}

// A tracked stream socket, or kInvalidSocket with the socket closed; a full
// table fails as the system's own limit on sockets does.
Socket Tracked(SOCKET native, Error* error) {
    if (!Done(native != INVALID_SOCKET, error)) return kInvalidSocket;
    if (!TrackSocket(native)) {
        closesocket(native);
        if (error != nullptr) *error = Error(Error::kOther, WSAEMFILE);
        return kInvalidSocket;
    }
    return native;
}

// The count as the callers take it, and the reason beside it, taken before
// any other call can overwrite the thread's last error.
int32_t Counted(int result, Error* error) {
    if (!Done(result != SOCKET_ERROR, error)) return -1;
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

Socket SocketOpenStream(Error* error) { return Tracked(socket(AF_INET, SOCK_STREAM, 0), error); }

Socket SocketOpenDatagram(Error* error) {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    Done(s != INVALID_SOCKET, error);
    return s;
}

bool SocketSetBlocking(Socket s, bool blocking, Error* error) {
    u_long nonBlocking = blocking ? 0 : 1;
    return Done(native::SocketOk(ioctlsocket(Native(s), FIONBIO, &nonBlocking)), error);
}

bool SocketSetLinger(Socket s, bool on, uint16_t seconds, Error* error) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return SetOption(s, SO_LINGER, value, error);
}

// Winsock takes both time-outs as a DWORD of milliseconds.
bool SocketSetSendTimeout(Socket s, uint32_t milliseconds, Error* error) {
    return SetOption(s, SO_SNDTIMEO, static_cast<DWORD>(milliseconds), error);
}

bool SocketSetReceiveTimeout(Socket s, uint32_t milliseconds, Error* error) {
    return SetOption(s, SO_RCVTIMEO, static_cast<DWORD>(milliseconds), error);
}

bool SocketSetReceiveBuffer(Socket s, int32_t bytes, Error* error) {
    return SetOption(s, SO_RCVBUF, static_cast<int>(bytes), error);
}

bool SocketSetSendBuffer(Socket s, int32_t bytes, Error* error) {
    return SetOption(s, SO_SNDBUF, static_cast<int>(bytes), error);
}

// Winsock's SO_REUSEADDR would let another socket take over a live port and
// its phones; a plain bind already passes connections in TIME_WAIT.
bool SocketSetReuseAddress(Socket s, Error* error) {
    return SetOption(s, SO_EXCLUSIVEADDRUSE, BOOL{TRUE}, error);
}

bool SocketBind(Socket s, uint32_t address, uint16_t port, Error* error) {
    const sockaddr_in where = Ipv4(address, port);
    return Done(native::SocketOk(bind(Native(s), reinterpret_cast<const sockaddr*>(&where),
                                      sizeof(where))),
                error);
}

namespace {

// Long enough for a listener on this machine to answer, short enough for a
// closed port, which Windows answers only after retrying its SYNs.
constexpr uint32_t kListenProbeMs = 300;

// A port that a socket listens on answers a connect from this machine.
bool SomethingListensOn(uint16_t port) {
    const Socket probe = SocketOpenStream();
    if (probe == kInvalidSocket) return false;
    ConnectState state = SocketConnectStart(probe, htonl(INADDR_LOOPBACK), port);
    if (state == ConnectState::kUnderWay) state = SocketConnectWait(probe, kListenProbeMs);
    SocketClose(probe);
    return state == ConnectState::kConnected;
}

}  // namespace

// Another socket on the port fails our exclusive bind with WSAEADDRINUSE,
// or with WSAEACCES when it is exclusive itself (Wine says so for every
// exclusive holder). WSAEACCES is also a port the system keeps from us
// (reserved, or in an excluded range), which no wait frees: only a port
// that something listens on is held.
bool PortHeld(int32_t code, uint16_t port) {
    if (code == WSAEADDRINUSE) return true;
    return code == WSAEACCES && SomethingListensOn(port);
}

bool SocketListen(Socket s, int32_t backlog, Error* error) {
    const int queue = backlog == kLargestBacklog ? SOMAXCONN : backlog;
    return Done(native::SocketOk(listen(Native(s), queue)), error);
}

// Winsock hands an accepted socket the listening socket's mode; callers get
// it in blocking mode.
Socket SocketAccept(Socket s, uint32_t* peerAddress, Error* error) {
    sockaddr_in peer{};
    int length = sizeof(peer);
    const Socket accepted =
        Tracked(accept(Native(s), reinterpret_cast<sockaddr*>(&peer), &length), error);
    if (accepted == kInvalidSocket) return kInvalidSocket;
    if (!SocketSetBlocking(accepted, true, error)) {
        SocketClose(accepted);
        return kInvalidSocket;
    }
    if (peerAddress != nullptr) *peerAddress = peer.sin_addr.s_addr;
    return accepted;
}

ConnectState SocketConnectStart(Socket s, uint32_t address, uint16_t port, Error* error) {
    if (!SocketSetBlocking(s, false, error)) return ConnectState::kFailed;
    const int failure = Connect(s, address, port);
    const bool failed = failure != 0 && failure != WSAEWOULDBLOCK;
    if (error != nullptr) *error = failed ? Failure(failure) : Error();
    if (failure == 0) return ConnectState::kConnected;
    return failed ? ConnectState::kFailed : ConnectState::kUnderWay;
}

// Winsock reports a finished connect as writable and a failed one in the
// exception set, with the connect's own failure in SO_ERROR.
ConnectState SocketConnectWait(Socket s, uint32_t timeoutMs, Error* error) {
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
    if (!Done(ready != SOCKET_ERROR, error)) return ConnectState::kFailed;
    if (ready == 0) return ConnectState::kUnderWay;
    if (!FD_ISSET(native, &failed)) return ConnectState::kConnected;
    int pending = 0;
    int size = sizeof(pending);
    if (!Done(getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) ==
                  0,
              error)) {
        return ConnectState::kFailed;
    }
    if (error != nullptr) *error = Failure(pending != 0 ? pending : WSAECONNREFUSED);
    return ConnectState::kFailed;
}

int32_t SocketSend(Socket s, const void* data, int32_t size, Error* error) {
    if (size < 0) {
        if (error != nullptr) *error = Error(Error::kOther, WSAEINVAL);
        return -1;
    }
    if (SendRefused(s)) {
        if (error != nullptr) *error = Error(Error::kWouldBlock, WSAEWOULDBLOCK);
        return -1;
    }
    return Counted(send(Native(s), static_cast<const char*>(data), SendSize(size), 0), error);
}

int32_t SocketSendPieces(Socket s, const SendPiece* pieces, int32_t count, Error* error) {
    SendPiece taken[kMaxSendPieces];
    const int32_t parts = TakePieces(pieces, count, taken, error, WSAEINVAL);
    if (parts < 0) return -1;
    if (SendRefused(s)) {
        if (error != nullptr) *error = Error(Error::kWouldBlock, WSAEWOULDBLOCK);
        return -1;
    }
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
    if (count == 0 && size > 0 && error != nullptr) *error = Error(Error::kClosed);
    return count;
}

// Each send and each readiness report is dear (under Wine a round trip to the
// wineserver): with 32 KB, 1000 viewers of frames up to 30 KB wait for
// writability so often that frames are lost. A remote phone's link may be
// narrow: where the system counts its acknowledgements it gets what Linux
// gives; where it does not, the sender sees only what the socket refuses,
// and 4 KB (which Wine's Linux socket doubles) holds under a second at 64
// kbit/s, so that little waits out of its sight.
int32_t StreamingSendBuffer(bool remote, bool told) {
    if (!remote) return 256 * 1024;
    return told ? 64 * 1024 : 4 * 1024;
}

namespace {

// SIO_TCP_INFO's answer, version 0, as Windows 10 version 1703 and later
// give it; mstcpip.h declares it only for builds that require those.
struct TcpInfoV0 {
    INT state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);

}  // namespace

// Of the data bytes sent (retransmissions counted again), those not
// retransmitted and no longer in flight have been acknowledged. Wine and
// older systems answer WSAEOPNOTSUPP or WSAEINVAL.
int64_t SocketBytesAcked(Socket s) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD size = 0;
    if (WSAIoctl(Native(s), kSioTcpInfo, &version, sizeof(version), &info, sizeof(info), &size,
                 nullptr, nullptr) != 0 ||
        size < offsetof(TcpInfoV0, bytesRetrans) + sizeof(info.bytesRetrans)) {
        return -1;
    }
    const ULONG64 settled = static_cast<ULONG64>(info.bytesRetrans) + info.bytesInFlight;
    return info.bytesOut > settled ? static_cast<int64_t>(info.bytesOut - settled) : 0;
}

// Windows takes a send while its buffer is not full, so up to one send more
// than its size; Wine's Linux socket keeps up to twice the size.
int32_t SocketSendCapacity(Socket s) {
    int size = 0;
    int length = sizeof(size);
    if (getsockopt(Native(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length) != 0 ||
        size <= 0) {
        return 0;
    }
    return size > INT32_MAX / 2 ? INT32_MAX : 2 * size;
}

WaitResult SocketWaitReadable(Socket s, uint32_t timeoutMs, Error* error) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(s), &readable);
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000L};
    // The first argument is ignored by Winsock.
    const int ready = select(0, &readable, nullptr, nullptr, &timeout);
    if (!Done(ready != SOCKET_ERROR, error)) return WaitResult::kFailed;
    if (WaitFaulted(s)) {
        if (error != nullptr) *error = Error(Error::kOther, WSAENOTSOCK);
        return WaitResult::kFailed;
    }
    return ready > 0 ? WaitResult::kReadable : WaitResult::kTimedOut;
}

// A shutdown alone can leave a receive or send that another thread has
// blocked in waiting for its time-out; cancelling the socket's I/O makes it
// return at once, as it does on POSIX.
bool SocketShutdown(Socket s, Error* error) {
    const bool done = Done(native::SocketOk(shutdown(Native(s), SD_BOTH)), error);
    CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr);
    return done;
}

bool SocketShutdownSend(Socket s, Error* error) {
    return Done(native::SocketOk(shutdown(Native(s), SD_SEND)), error);
}

// Before WSAStartup every socket call fails with WSANOTINITIALISED.
bool SocketsStarted() {
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe != INVALID_SOCKET) {
        closesocket(probe);
        return true;
    }
    return WSAGetLastError() != WSANOTINITIALISED;
}

// The socket leaves the table before its handle can be reused.
void SocketClose(Socket s) {
    if (s == kInvalidSocket) return;
    UntrackSocket(s);
    closesocket(Native(s));
}

uint16_t SocketLocalPort(Socket s, Error* error) {
    sockaddr_in where{};
    int length = sizeof(where);
    if (!Done(getsockname(Native(s), reinterpret_cast<sockaddr*>(&where), &length) == 0, error)) {
        return 0;
    }
    if (where.sin_family != AF_INET) {
        if (error != nullptr) *error = Error(Error::kOther, WSAEAFNOSUPPORT);
        return 0;
    }
    return ntohs(where.sin_port);
}

bool SocketPeer(Socket s, uint32_t* address, uint16_t* port, Error* error) {
    sockaddr_in where{};
    int length = sizeof(where);
    *address = 0;
    *port = 0;
    if (!Done(getpeername(Native(s), reinterpret_cast<sockaddr*>(&where), &length) == 0, error)) {
        return false;
    }
    if (where.sin_family != AF_INET) {
        if (error != nullptr) *error = Error(Error::kOther, WSAEAFNOSUPPORT);
        return false;
    }
    *address = where.sin_addr.s_addr;
    *port = ntohs(where.sin_port);
    return true;
}

void NativeErrorMessage(int32_t code, char* buffer, uint32_t size) {
    if (size == 0) return;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, buffer, size, nullptr);
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                          buffer[length - 1] == '.' || buffer[length - 1] == ' ')) {
        --length;
    }
    if (length > 0) {
        buffer[length] = '\0';
        return;
    }
    // Systems without Winsock's message table (Wine) still name the common
    // ones.
    const char* name = "socket error";
    switch (code) {
        case WSAEADDRINUSE: name = "Address already in use"; break;
        case WSAECONNREFUSED: name = "Connection refused"; break;
        case WSAETIMEDOUT: name = "Connection timed out"; break;
        case WSAEHOSTUNREACH: name = "No route to host"; break;
        case WSAENETUNREACH: name = "Network is unreachable"; break;
        case WSAEACCES: name = "Permission denied"; break;
        case WSAEADDRNOTAVAIL: name = "Cannot assign requested address"; break;
        case WSAEMFILE: name = "Too many open sockets"; break;
        case WSAEINVAL: name = "Invalid argument"; break;
        default: break;
    }
    std::snprintf(buffer, size, "%s", name);
}

uint32_t AddressFromText(const char* text) { return inet_addr(text); }

}  // namespace platform
