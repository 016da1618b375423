// Whether a poller's wake must reach the system, shared by both backends:
// only a waiter that is in its wait, or about to enter it, needs the
// backend's signal; one that is busy between waits finds the wake noted
// when it comes back to wait. All sequentially consistent, so that the
// waiter's first look after a wait sees what every earlier waker wrote.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class WaiterState {
public:
    // The waker's side: true when it must signal the backend.
    bool WakeNeedsSignal() { return state_.exchange(kWoken, std::memory_order_seq_cst) == kAsleep; }
    // Before the backend's wait: true when a wake was noted while the waiter
    // was busy, so the wait must not block (the sockets are still looked at).
    bool EnterWait() { return state_.exchange(kAsleep, std::memory_order_seq_cst) == kWoken; }
    // After it, once the backend's signal, if any, was taken: a signal that
    // came after that take is left pending and ends the next wait early,
    // harmlessly; none is lost.
    void LeaveWait() { state_.store(kAwake, std::memory_order_seq_cst); }

private:
    // kAsleep: the next wake signals. kAwake: between waits, a wake only
    // notes itself (kWoken).
    enum : uint32_t { kAsleep, kAwake, kWoken };
    std::atomic<uint32_t> state_{kAsleep};
};

}  // namespace platform
