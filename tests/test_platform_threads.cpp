// Threads, critical sections, events and the clock of the platform layer,
// held to their Win32 meaning so that the same cases pass on both backends: a
// started thread is counted from the start call until its proc returns, a
// lock is re-entrant for its owner and keeps every other thread out until the
// last leave, an auto-reset event keeps a set for the next wait, and the
// clock never runs backwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

using namespace platform;

namespace {

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
};

// Holds its thread inside the proc until the gate opens.
void WaitAtGate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    gate->entered.fetch_add(1);
    WaitFor([gate] { return gate->open.load(); });
    gate->finished.fetch_add(1);
}

class PlatformThreadsTest : public TempDirTest {};

TEST_F(PlatformThreadsTest, ThreadsCountFromTheStartCallUntilTheirProcReturns) {
    constexpr int kThreads = 4;
    Gate gate;
    for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(StartThread(WaitAtGate, &gate));
    // Counted at once, before the new threads have run a single line.
    EXPECT_EQ(ActiveThreads(), kThreads);
    ASSERT_TRUE(WaitFor([&gate] { return gate.entered.load() == kThreads; }));
    SleepMs(20);
    EXPECT_EQ(ActiveThreads(), kThreads);  // still inside their proc

    gate.open = true;
    ASSERT_TRUE(WaitFor([] { return ActiveThreads() == 0; }));
    EXPECT_EQ(gate.finished.load(), kThreads);
}

// Enters the lock twice and hands it to another thread only after both
// leaves. The analysis rejects a second enter by its owner, which is
// exactly the re-entry this checks.
void CheckReentry(Lock* lock) NO_THREAD_SAFETY_ANALYSIS {
    LockEnter(lock);
    LockEnter(lock);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        LockGuard hold(lock);
        taken = true;
    });
    SleepMs(50);
    EXPECT_FALSE(taken.load());
    LockLeave(lock);
    SleepMs(50);
    EXPECT_FALSE(taken.load());  // one enter still stands
    LockLeave(lock);
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST_F(PlatformThreadsTest, LocksAreReentrantForTheirOwnerOnly) {
    Lock lock;
    LockInit(&lock);
    CheckReentry(&lock);
    {
        LockGuard hold(&lock);  // free again for its next owner
    }
    LockDelete(&lock);
}

TEST_F(PlatformThreadsTest, LockKeepsCountersOfManyThreadsExact) {
    Lock lock;
    LockInit(&lock);
    int counter = 0;
    std::thread workers[4];
    for (auto& worker : workers) {
        worker = std::thread([&] {
            for (int i = 0; i < 10000; ++i) {
                LockGuard hold(&lock);
                ++counter;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter, 40000);
    LockDelete(&lock);
}

TEST_F(PlatformThreadsTest, ClockRunsForwardAndSleepsLastTheirTime) {
    uint64_t last = MonotonicMs();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t now = MonotonicMs();
        ASSERT_GE(now, last);
        last = now;
    }
    const uint64_t before = MonotonicMs();
    SleepMs(50);
    // A little slack: on Windows the sleep and the performance-counter clock
    // tick apart.
    EXPECT_GE(MonotonicMs() - before, 45u);
}

// An auto-reset event: a set waits for the next wait, sets fold into one,
// a wait with none times out, and a set from another thread ends a wait
// under way.
TEST_F(PlatformThreadsTest, EventsKeepASetForTheNextWait) {
    Event event;
    EventInit(&event);
    EXPECT_FALSE(EventWait(&event, 20));
    EventSet(&event);
    EventSet(&event);
    EXPECT_TRUE(EventWait(&event, 0));
    EXPECT_FALSE(EventWait(&event, 20)) << "two sets folded into one";

    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = EventWait(&event, 10000); });
    SleepMs(50);
    const uint64_t set = MonotonicMs();
    EventSet(&event);
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_LT(MonotonicMs() - set, 5000u) << "the wait ran to its end";
    EventDelete(&event);
}

TEST_F(PlatformThreadsTest, SharedRelayBlockIsOneForTheProcess) {
    SharedRelayBlock* block = SharedRelay();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SharedRelay(), block);
}

}  // namespace
