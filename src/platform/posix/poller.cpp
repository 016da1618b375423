// The event poller over epoll, level-triggered, with an eventfd for wakes,
// written only when the waiter's state (waiter_state.h) asks for it.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/platform.h"
#include "platform/waiter_state.h"

namespace platform {

namespace {

struct EpollPoller {
    int epoll = -1;
    int wake = -1;
    WaiterState waiter;
};

EpollPoller* From(Poller poller) { return reinterpret_cast<EpollPoller*>(poller); }

uint32_t NativeInterest(uint32_t interest) {
    return ((interest & kPollReadable) != 0 ? EPOLLIN : 0u) |
           ((interest & kPollWritable) != 0 ? EPOLLOUT : 0u);
}

// A socket's epoll data is its token; the eventfd's has the top bit set,
// which no token may have.
uint64_t WakeData(int fd) { return (uint64_t{1} << 63) | static_cast<uint32_t>(fd); }

// A failure with errno saved at once.
bool Failed(Error* error, int code) {
    if (error != nullptr) *error = Error(Error::kOther, code);
    return false;
}

bool Control(EpollPoller* p, int op, Socket s, uint32_t interest, uint64_t token, Error* error) {
    if ((token >> 63) != 0) return Failed(error, EINVAL);
    epoll_event event{};
    event.events = NativeInterest(interest);
    event.data.u64 = token;
    if (epoll_ctl(p->epoll, op, static_cast<int>(s), &event) != 0) return Failed(error, errno);
    if (error != nullptr) *error = Error();
    return true;
}

}  // namespace

Poller PollerOpen(Error* error) {
    auto* p = new (std::nothrow) EpollPoller;
    if (p == nullptr) {
        Failed(error, ENOMEM);
        return kInvalidPoller;
    }
    int code = 0;
    p->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (p->epoll < 0) code = errno;
    if (code == 0) {
        p->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (p->wake < 0) code = errno;
    }
    if (code == 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = WakeData(p->wake);
        if (epoll_ctl(p->epoll, EPOLL_CTL_ADD, p->wake, &event) != 0) code = errno;
    }
    if (code != 0) {
        if (p->epoll >= 0) close(p->epoll);
        if (p->wake >= 0) close(p->wake);
        delete p;
        Failed(error, code);
        return kInvalidPoller;
    }
    if (error != nullptr) *error = Error();
    return reinterpret_cast<Poller>(p);
}

void PollerClose(Poller poller) {
    EpollPoller* p = From(poller);
    if (p == nullptr) return;
    close(p->epoll);
    close(p->wake);
    delete p;
}

bool PollerAdd(Poller poller, Socket s, uint32_t interest, uint64_t token, Error* error) {
    return Control(From(poller), EPOLL_CTL_ADD, s, interest, token, error);
}

bool PollerChange(Poller poller, Socket s, uint32_t interest, uint64_t token, Error* error) {
    return Control(From(poller), EPOLL_CTL_MOD, s, interest, token, error);
}

void PollerRemove(Poller poller, Socket s) {
    epoll_event unused{};
    epoll_ctl(From(poller)->epoll, EPOLL_CTL_DEL, static_cast<int>(s), &unused);
}

void PollerWake(Poller poller) {
    EpollPoller* p = From(poller);
    if (!p->waiter.WakeNeedsSignal()) return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(p->wake, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
}

int32_t PollerWait(Poller poller, PollEvent* events, int32_t capacity, uint32_t timeoutMs,
                   Error* error) {
    EpollPoller* p = From(poller);
    constexpr int kBatch = 256;
    epoll_event ready[kBatch];
    const int room = std::clamp(capacity + 1, 1, kBatch);
    int count;
    // A wake noted while the waiter was busy ends this wait at once; the
    // sockets are still looked at.
    if (p->waiter.EnterWait()) timeoutMs = 0;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        const uint64_t left = now < deadline ? deadline - now : 0;
        count = epoll_wait(p->epoll, ready, room, static_cast<int>(std::min<uint64_t>(left, INT32_MAX)));
        if (count >= 0) break;
        const int code = errno;
        if (code != EINTR) {
            p->waiter.LeaveWait();
            Failed(error, code);
            return -1;
        }
    }
    int32_t filled = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == WakeData(p->wake)) {
            // Read before the waiter counts as awake: a wake after the read
            // that still wrote leaves a count, which ends the next wait
            // early and harmlessly; none is lost.
            uint64_t value;
            while (read(p->wake, &value, sizeof(value)) < 0 && errno == EINTR) {
            }
            continue;
        }
        if (filled >= capacity) continue;  // level-triggered: reported again
        uint32_t what = 0;
        if ((ready[i].events & (EPOLLIN | EPOLLRDHUP)) != 0) what |= kPollReadable;
        if ((ready[i].events & EPOLLOUT) != 0) what |= kPollWritable;
        if ((ready[i].events & (EPOLLHUP | EPOLLERR)) != 0) what |= kPollReadable | kPollWritable;
        events[filled++] = PollEvent{ready[i].data.u64, what};
    }
    // Every wake before this is seen by the caller's next look at its
    // state; every later one is noted for the next wait.
    p->waiter.LeaveWait();
    if (error != nullptr) *error = Error();
    return filled;
}

}  // namespace platform
