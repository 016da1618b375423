// The event poller over WSAPoll. Under Wine every socket call is a round
// trip to the wineserver, and a blocking WSAPoll stays registered there,
// walked by every socket call of every thread; so a wait blocks only on a
// wake and the sockets with writable interest, and every socket is looked
// at, without blocking, once per kPollReadableLagMs (readable sockets are
// rare: a phone's commands).
//
// Two doorbells for wakes: an auto-reset event for a wait with no socket
// to block on (one server call to ring, one to wait), and for a WSAPoll a
// loopback datagram socket connected to itself (entry 0), whose one-byte
// send makes it readable. A waker rings only when the waiter sleeps, or is
// about to, and only the bell it sleeps on; otherwise the waiter finds the
// pending bit at its next wait and does not sleep at all.
#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "platform/win32/native.h"

namespace platform {

namespace {

// The wake state's bits: a wake came that the waiter has not taken; the
// waiter sleeps, or is about to, on the event or in a WSAPoll.
constexpr uint32_t kWakePending = 0x1;
constexpr uint32_t kSleepsOnEvent = 0x2;
constexpr uint32_t kSleepsInPoll = 0x4;

struct PollPoller {
    SOCKET wake = INVALID_SOCKET;
    HANDLE wakeEvent = nullptr;
    std::atomic<uint32_t> state{0};
    std::vector<WSAPOLLFD> entries;  // every socket, the wake first
    std::vector<uint64_t> tokens;
    // The blocking wait's set, made anew each time: the wake and the
    // entries with writable interest, with their index in entries.
    std::vector<WSAPOLLFD> blocking;
    std::vector<uint32_t> blockingAt;
    uint64_t scanDueMs = 0;  // when every socket is next looked at
};

PollPoller* From(Poller poller) { return reinterpret_cast<PollPoller*>(poller); }

SHORT NativeInterest(uint32_t interest) {
    return static_cast<SHORT>(((interest & kPollReadable) != 0 ? POLLRDNORM : 0) |
                              ((interest & kPollWritable) != 0 ? POLLWRNORM : 0));
}

// A datagram socket on 127.0.0.1 that sends to itself, non-blocking.
SOCKET OpenWakeSocket() {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(where);
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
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

// Reads one wake datagram when polled[0] (always the wake) says one came.
// A waker rings only when it sets the pending bit while the waiter sleeps,
// so one is queued at most for each sleep; a bell rung just as the sleep
// ended wakes a later wait of its kind, which finds no pending bit, takes
// the bell and waits on.
void TakeDatagram(PollPoller* p, const WSAPOLLFD* polled) {
    if (polled[0].revents == 0) return;
    char datagram[16];
    recv(p->wake, datagram, sizeof(datagram), 0);
}

// The events of the sockets that polled holds, at is their index in
// entries (null when polled is entries itself).
int32_t Collect(const PollPoller* p, const WSAPOLLFD* polled, size_t count, const uint32_t* at,
                PollEvent* events, int32_t capacity) {
    int32_t filled = 0;
    for (size_t i = 1; i < count && filled < capacity; ++i) {
        const SHORT got = polled[i].revents;
        if (got == 0) continue;
        uint32_t what = 0;
        if ((got & POLLRDNORM) != 0) what |= kPollReadable;
        if ((got & POLLWRNORM) != 0) what |= kPollWritable;
        if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) what |= kPollReadable | kPollWritable;
        events[filled++] = PollEvent{p->tokens[at != nullptr ? at[i] : i], what};
    }
    return filled;
}

}  // namespace

Poller PollerOpen() {
    auto* p = new (std::nothrow) PollPoller;
    if (p == nullptr) return kInvalidPoller;
    p->wake = OpenWakeSocket();
    p->wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (p->wake == INVALID_SOCKET || p->wakeEvent == nullptr) {
        if (p->wake != INVALID_SOCKET) closesocket(p->wake);
        if (p->wakeEvent != nullptr) CloseHandle(p->wakeEvent);
        delete p;
        return kInvalidPoller;
    }
    p->entries.push_back(WSAPOLLFD{p->wake, POLLRDNORM, 0});
    p->tokens.push_back(0);
    return reinterpret_cast<Poller>(p);
}

void PollerClose(Poller poller) {
    PollPoller* p = From(poller);
    if (p == nullptr) return;
    closesocket(p->wake);
    CloseHandle(p->wakeEvent);
    delete p;
}

bool PollerAdd(Poller poller, Socket s, uint32_t interest, uint64_t token) {
    PollPoller* p = From(poller);
    if ((token >> 63) != 0 || Find(p, s) >= 0) return false;
    p->entries.push_back(WSAPOLLFD{static_cast<SOCKET>(s), NativeInterest(interest), 0});
    p->tokens.push_back(token);
    // A socket added with readable interest is looked at in the next wait.
    if ((interest & kPollReadable) != 0) p->scanDueMs = 0;
    return true;
}

bool PollerChange(Poller poller, Socket s, uint32_t interest, uint64_t token) {
    PollPoller* p = From(poller);
    const int32_t at = Find(p, s);
    if ((token >> 63) != 0 || at < 0) return false;
    p->entries[at].events = NativeInterest(interest);
    p->tokens[at] = token;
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
    const uint32_t was = p->state.fetch_or(kWakePending, std::memory_order_seq_cst);
    if ((was & kWakePending) != 0) return;
    if ((was & kSleepsOnEvent) != 0) SetEvent(p->wakeEvent);
    if ((was & kSleepsInPoll) != 0) {
        const char one = 1;
        send(p->wake, &one, 1, 0);
    }
}

int32_t PollerWait(Poller poller, PollEvent* events, int32_t capacity, uint32_t timeoutMs) {
    PollPoller* p = From(poller);
    const uint64_t end = MonotonicMs() + timeoutMs;
    for (;;) {
        uint64_t now = MonotonicMs();
        bool readers = false;
        for (size_t i = 1; i < p->entries.size() && !readers; ++i) {
            readers = (p->entries[i].events & POLLRDNORM) != 0;
        }
        if (readers && now >= p->scanDueMs) {
            p->scanDueMs = now + kPollReadableLagMs;
            const int ready = WSAPoll(p->entries.data(), static_cast<ULONG>(p->entries.size()), 0);
            if (ready == SOCKET_ERROR) return -1;
            if (ready > 0) {
                TakeDatagram(p, p->entries.data());
                const int32_t filled =
                    Collect(p, p->entries.data(), p->entries.size(), nullptr, events, capacity);
                // A full batch may have left ready sockets behind.
                if (filled == capacity) p->scanDueMs = now;
                if (filled > 0) return filled;
            }
        }
        p->blocking.clear();
        p->blockingAt.clear();
        p->blocking.push_back(p->entries[0]);
        p->blockingAt.push_back(0);
        for (size_t i = 1; i < p->entries.size(); ++i) {
            if ((p->entries[i].events & POLLWRNORM) == 0) continue;
            p->blocking.push_back(p->entries[i]);
            p->blockingAt.push_back(static_cast<uint32_t>(i));
        }
        // A wake already made ends this wait at once: the sockets are looked
        // at without blocking, when there are any to look at. Taken by an
        // exchange, so that the caller sees what every waker it takes wrote.
        const bool onEvent = p->blocking.size() == 1;
        uint32_t idle = 0;
        bool woken = !p->state.compare_exchange_strong(
            idle, onEvent ? kSleepsOnEvent : kSleepsInPoll, std::memory_order_seq_cst);
        if (woken) {
            p->state.exchange(0, std::memory_order_seq_cst);
            if (onEvent) return 0;
        }
        now = MonotonicMs();
        const uint64_t until = readers ? std::min(end, p->scanDueMs) : end;
        const uint64_t sliceMs = woken || until <= now ? 0 : std::min<uint64_t>(until - now, 0x7FFFFFFF);
        int ready = 0;
        if (onEvent) {
            // Nothing to look at without waiting: no call at all.
            if (sliceMs > 0 && WaitForSingleObject(p->wakeEvent, static_cast<DWORD>(sliceMs)) == WAIT_FAILED) {
                ready = SOCKET_ERROR;
            }
        } else {
            ready = WSAPoll(p->blocking.data(), static_cast<ULONG>(p->blocking.size()),
                            static_cast<INT>(sliceMs));
        }
        // Awake again: a wake from here on rings nothing, and one that came
        // during the sleep is taken now.
        if (!woken) woken = (p->state.exchange(0, std::memory_order_seq_cst) & kWakePending) != 0;
        if (ready == SOCKET_ERROR) return -1;
        if (ready > 0) {
            TakeDatagram(p, p->blocking.data());
            const int32_t filled = Collect(p, p->blocking.data(), p->blocking.size(),
                                           p->blockingAt.data(), events, capacity);
            if (filled > 0) return filled;
        }
        // A bell alone, with no wake taken, was a late one for a wake taken
        // before: the wait goes on.
        if (woken || MonotonicMs() >= end) return 0;
    }
}

}  // namespace platform
