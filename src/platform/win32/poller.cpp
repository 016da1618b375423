// The event poller over WSAPoll, with a loopback datagram socket connected
// to itself for wakes: another thread's one-byte send makes it readable,
// which works the same under Wine, sent only when the waiter's state
// (waiter_state.h) asks for it. Entry 0 is the wake socket.
#include <algorithm>
#include <new>
#include <vector>

#include "platform/win32/native.h"
#include "platform/waiter_state.h"

namespace platform {

namespace {

struct PollPoller {
    SOCKET wake = INVALID_SOCKET;
    WaiterState waiter;
    std::vector<WSAPOLLFD> entries;
    std::vector<uint64_t> tokens;
};

PollPoller* From(Poller poller) { return reinterpret_cast<PollPoller*>(poller); }

SHORT NativeInterest(uint32_t interest) {
    return static_cast<SHORT>(((interest & kPollReadable) != 0 ? POLLRDNORM : 0) |
                              ((interest & kPollWritable) != 0 ? POLLWRNORM : 0));
}

// A failure with its code, saved at once.
bool Failed(Error* error, int code) {
    if (error != nullptr) *error = Error(Error::kOther, code);
    return false;
}

// A datagram socket on 127.0.0.1 that sends to itself, non-blocking; the
// failure's code in error.
SOCKET OpenWakeSocket(Error* error) {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        Failed(error, WSAGetLastError());
        return s;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(where);
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        Failed(error, WSAGetLastError());
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

int32_t Find(const PollPoller* p, Socket s) {
    for (size_t i = 1; i < p->entries.size(); ++i) {
        if (p->entries[i].fd == static_cast<SOCKET>(s)) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace

Poller PollerOpen(Error* error) {
    auto* p = new (std::nothrow) PollPoller;
    if (p == nullptr) {
        Failed(error, WSA_NOT_ENOUGH_MEMORY);
        return kInvalidPoller;
    }
    p->wake = OpenWakeSocket(error);
    if (p->wake == INVALID_SOCKET) {
        delete p;
        return kInvalidPoller;
    }
    p->entries.push_back(WSAPOLLFD{p->wake, POLLRDNORM, 0});
    p->tokens.push_back(0);
    if (error != nullptr) *error = Error();
    return reinterpret_cast<Poller>(p);
}

void PollerClose(Poller poller) {
    PollPoller* p = From(poller);
    if (p == nullptr) return;
    closesocket(p->wake);
    delete p;
}

bool PollerAdd(Poller poller, Socket s, uint32_t interest, uint64_t token, Error* error) {
    PollPoller* p = From(poller);
    if ((token >> 63) != 0) return Failed(error, WSAEINVAL);
    if (Find(p, s) >= 0) return Failed(error, WSAEALREADY);
    p->entries.push_back(WSAPOLLFD{static_cast<SOCKET>(s), NativeInterest(interest), 0});
    p->tokens.push_back(token);
    if (error != nullptr) *error = Error();
    return true;
}

bool PollerChange(Poller poller, Socket s, uint32_t interest, uint64_t token, Error* error) {
    PollPoller* p = From(poller);
    const int32_t at = Find(p, s);
    if ((token >> 63) != 0) return Failed(error, WSAEINVAL);
    if (at < 0) return Failed(error, WSAENOTSOCK);
    p->entries[at].events = NativeInterest(interest);
    p->tokens[at] = token;
    if (error != nullptr) *error = Error();
    return true;
}

void PollerRemove(Poller poller, Socket s) {
    PollPoller* p = From(poller);
    const int32_t at = Find(p, s);
    if (at < 0) return;
    p->entries[at] = p->entries.back();
    p->entries.pop_back();
    p->tokens[at] = p->tokens.back();
    p->tokens.pop_back();
}

void PollerWake(Poller poller) {
    PollPoller* p = From(poller);
    if (!p->waiter.WakeNeedsSignal()) return;
    const char one = 1;
    send(p->wake, &one, 1, 0);
}

int32_t PollerWait(Poller poller, PollEvent* events, int32_t capacity, uint32_t timeoutMs,
                   Error* error) {
    PollPoller* p = From(poller);
    // A wake noted while the waiter was busy ends this wait at once; the
    // sockets are still looked at.
    if (p->waiter.EnterWait()) timeoutMs = 0;
    const INT timeout = static_cast<INT>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
    const int ready = WSAPoll(p->entries.data(), static_cast<ULONG>(p->entries.size()), timeout);
    if (ready == SOCKET_ERROR) {
        Failed(error, WSAGetLastError());
        p->waiter.LeaveWait();
        return -1;
    }
    int32_t filled = 0;
    if (p->entries[0].revents != 0) {
        // Drained before the waiter counts as awake: a wake after the drain
        // that still sent leaves a datagram, which ends the next wait early
        // and harmlessly; none is lost.
        char drain[16];
        while (recv(p->wake, drain, sizeof(drain), 0) > 0) {
        }
    }
    for (size_t i = 1; i < p->entries.size() && ready > 0 && filled < capacity; ++i) {
        const SHORT got = p->entries[i].revents;
        if (got == 0) continue;
        uint32_t what = 0;
        if ((got & POLLRDNORM) != 0) what |= kPollReadable;
        if ((got & POLLWRNORM) != 0) what |= kPollWritable;
        if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) what |= kPollReadable | kPollWritable;
        events[filled++] = PollEvent{p->tokens[i], what};
    }
    // Every wake before this is seen by the caller's next look at its
    // state; every later one is noted for the next wait.
    p->waiter.LeaveWait();
    if (error != nullptr) *error = Error();
    return filled;
}

}  // namespace platform
