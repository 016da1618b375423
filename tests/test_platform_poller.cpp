// The event poller and the socket error codes that a loop over non-blocking
// sockets relies on, held to one contract on both backends: level-triggered
// readiness with tokens, interest that can be changed and removed, wakes
// from another thread that fold together, and why a call moved no bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

using namespace platform;

namespace {

uint32_t Local() { return AddressFromText("127.0.0.1"); }

// A connected pair of stream sockets on loopback.
struct Pair {
    Socket listener = kInvalidSocket;
    Socket client = kInvalidSocket;
    Socket served = kInvalidSocket;

    Pair() {
        listener = SocketOpenStream();
        if (listener == kInvalidSocket || !SocketBind(listener, Local(), 0) ||
            !SocketListen(listener, 4)) {
            return;
        }
        client = SocketOpenStream();
        if (!SocketConnect(client, Local(), SocketLocalPort(listener))) return;
        served = SocketAccept(listener, nullptr);
    }
    ~Pair() {
        SocketClose(served);
        SocketClose(client);
        SocketClose(listener);
    }
    bool Ok() const { return served != kInvalidSocket; }
};

// Fills s's send path until the system takes no more; false when it never
// says so.
bool FillUntilWouldBlock(Socket s) {
    static char block[16384];
    Error error = Error::kNone;
    for (int i = 0; i < 10000; ++i) {
        if (SocketSend(s, block, sizeof(block), &error) < 0) return error == Error::kWouldBlock;
    }
    return false;
}

// Waits until an event with token arrives; its events, or 0.
uint32_t WaitFor(Poller poller, uint64_t token, uint32_t boundMs = 2000) {
    const uint64_t end = MonotonicMs() + boundMs;
    PollEvent events[8];
    while (MonotonicMs() < end) {
        const int32_t n = PollerWait(poller, events, 8, 50);
        for (int32_t i = 0; i < n; ++i) {
            if (events[i].token == token) return events[i].events;
        }
    }
    return 0;
}

class PlatformPollerTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        poller_ = PollerOpen();
        ASSERT_NE(poller_, kInvalidPoller);
    }
    void TearDown() override {
        PollerClose(poller_);
        TempDirTest::TearDown();
    }
    Poller poller_ = kInvalidPoller;
};

TEST_F(PlatformPollerTest, ReportsReadableAndWritableByTokenForAsLongAsTheyHold) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    ASSERT_TRUE(SocketSetBlocking(pair.served, false));
    ASSERT_TRUE(PollerAdd(poller_, pair.served, kPollReadable, 7));
    PollEvent events[4];
    EXPECT_EQ(PollerWait(poller_, events, 4, 30), 0);  // nothing to read yet

    ASSERT_EQ(SocketSend(pair.client, "abcd", 4), 4);
    EXPECT_EQ(WaitFor(poller_, 7) & kPollReadable, kPollReadable);
    // Level-triggered: still readable while the bytes are unread.
    EXPECT_EQ(WaitFor(poller_, 7) & kPollReadable, kPollReadable);
    char buffer[8];
    EXPECT_EQ(SocketReceive(pair.served, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(PollerWait(poller_, events, 4, 30), 0);

    // Writable interest, with a new token, on a socket with room.
    ASSERT_TRUE(PollerChange(poller_, pair.served, kPollReadable | kPollWritable, 9));
    EXPECT_EQ(WaitFor(poller_, 9), kPollWritable);

    // Full: no longer writable until the peer reads.
    ASSERT_TRUE(FillUntilWouldBlock(pair.served));
    EXPECT_EQ(PollerWait(poller_, events, 4, 50), 0);
    static char drain[65536];
    ASSERT_TRUE(SocketSetReceiveTimeout(pair.client, 200));
    while (SocketReceive(pair.client, drain, sizeof(drain)) > 0) {
    }
    EXPECT_EQ(WaitFor(poller_, 9) & kPollWritable, kPollWritable);

    // Removed: no more reports, whatever happens on the socket.
    PollerRemove(poller_, pair.served);
    ASSERT_EQ(SocketSend(pair.client, "x", 1), 1);
    EXPECT_EQ(PollerWait(poller_, events, 4, 50), 0);
}

TEST_F(PlatformPollerTest, AHangUpIsReportedSoThatTheNextCallTellsIt) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    ASSERT_TRUE(SocketSetBlocking(pair.served, false));
    ASSERT_TRUE(PollerAdd(poller_, pair.served, kPollReadable, 3));
    SocketClose(pair.client);
    pair.client = kInvalidSocket;
    EXPECT_NE(WaitFor(poller_, 3) & kPollReadable, 0u);
    char buffer[8];
    Error error = Error::kOther;
    EXPECT_EQ(SocketReceive(pair.served, buffer, sizeof(buffer), &error), 0);
    EXPECT_EQ(error, Error::kClosed);
}

// A backend may wait one way with a socket to block on and another way
// without; each wake case runs with no socket, and with one that waits to
// write and never may.
struct WakeWorld {
    const char* name;
    bool blockedWriter;
};
constexpr WakeWorld kWakeWorlds[] = {
    {"no socket", false},
    {"a socket waiting to write", true},
};

// Sets up w's socket in poller; false when it cannot be had.
bool Enter(Poller poller, const WakeWorld& w, Pair* pair) {
    if (!w.blockedWriter) return true;
    return pair->Ok() && SocketSetBlocking(pair->served, false) &&
           FillUntilWouldBlock(pair->served) &&
           PollerAdd(poller, pair->served, kPollWritable, 1);
}

TEST_F(PlatformPollerTest, AWakeFromAnotherThreadEndsTheWaitAndWakesFoldTogether) {
    for (const WakeWorld& w : kWakeWorlds) {
        SCOPED_TRACE(w.name);
        Pair pair;
        ASSERT_TRUE(Enter(poller_, w, &pair));
        // A wake made while nobody waits ends the next wait at once, and many
        // of them end only that one.
        PollerWake(poller_);
        PollerWake(poller_);
        PollEvent events[4];
        uint64_t start = MonotonicMs();
        EXPECT_EQ(PollerWait(poller_, events, 4, 5000), 0);
        EXPECT_LT(MonotonicMs() - start, 4000u);
        start = MonotonicMs();
        EXPECT_EQ(PollerWait(poller_, events, 4, 100), 0);
        EXPECT_GE(MonotonicMs() - start, 80u);

        // A wake between two waits, while the waiter is busy, ends the next
        // one at once, and only that one.
        PollerWake(poller_);
        start = MonotonicMs();
        EXPECT_EQ(PollerWait(poller_, events, 4, 5000), 0);
        EXPECT_LT(MonotonicMs() - start, 4000u);
        start = MonotonicMs();
        EXPECT_EQ(PollerWait(poller_, events, 4, 100), 0);
        EXPECT_GE(MonotonicMs() - start, 80u);

        // A wake from another thread during the wait.
        std::atomic<bool> waiting{false};
        std::thread waker([&] {
            while (!waiting.load()) std::this_thread::yield();
            SleepMs(50);
            PollerWake(poller_);
        });
        waiting = true;
        start = MonotonicMs();
        EXPECT_EQ(PollerWait(poller_, events, 4, 10000), 0);
        EXPECT_LT(MonotonicMs() - start, 8000u);
        waker.join();
        if (w.blockedWriter) PollerRemove(poller_, pair.served);
    }
}

// Wakes that race with the waiter's return must not wedge the poller: after
// every burst, one more wake still ends a long wait, and the waiter sees
// what was written before it.
TEST_F(PlatformPollerTest, WakesRacingTheWaitersReturnAreNeverLost) {
    for (const WakeWorld& w : kWakeWorlds) {
        SCOPED_TRACE(w.name);
        Pair pair;
        ASSERT_TRUE(Enter(poller_, w, &pair));
        std::atomic<int32_t> written{0};
        std::atomic<bool> stop{false};
        std::thread waker([&] {
            for (int32_t i = 1; !stop.load(); ++i) {
                written.store(i, std::memory_order_seq_cst);
                PollerWake(poller_);
            }
        });
        PollEvent events[4];
        int32_t seen = 0;
        bool wedged = false;
        for (int round = 0; round < 2000 && !wedged; ++round) {
            // The waker never pauses, so no wait may run its course.
            const uint64_t start = MonotonicMs();
            EXPECT_GE(PollerWait(poller_, events, 4, 2000), 0);
            wedged = MonotonicMs() - start >= 1500;
            const int32_t now = written.load(std::memory_order_seq_cst);
            EXPECT_GE(now, seen);
            seen = now;
        }
        stop = true;
        waker.join();
        EXPECT_FALSE(wedged) << "wakes were lost while the waker kept waking";
        // The waker is gone; whatever it left pending is taken by these waits,
        // and then the flag must be clear again for a fresh wake.
        while (PollerWait(poller_, events, 4, 50) == 0 && written.load() != seen) {
            seen = written.load();
        }
        for (int round = 0; round < 20; ++round) {
            std::thread late([&] {
                SleepMs(5);
                PollerWake(poller_);
            });
            const uint64_t start = MonotonicMs();
            EXPECT_EQ(PollerWait(poller_, events, 4, 3000), 0);
            const uint64_t took = MonotonicMs() - start;
            late.join();
            ASSERT_LT(took, 2500u) << "a wake was lost in round " << round;
        }
        if (w.blockedWriter) PollerRemove(poller_, pair.served);
    }
}

TEST_F(PlatformPollerTest, ManySocketsEachReportedWithItsOwnToken) {
    constexpr int kPairs = 40;
    std::vector<Pair> pairs(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_TRUE(pairs[i].Ok());
        ASSERT_TRUE(SocketSetBlocking(pairs[i].served, false));
        ASSERT_TRUE(PollerAdd(poller_, pairs[i].served, kPollReadable, 100 + i));
    }
    for (int i = 0; i < kPairs; i += 3) ASSERT_EQ(SocketSend(pairs[i].client, "z", 1), 1);
    std::vector<bool> seen(kPairs, false);
    const uint64_t end = MonotonicMs() + 3000;
    int count = 0;
    PollEvent events[8];  // fewer than the ready ones: the rest come next time
    while (count < (kPairs + 2) / 3 && MonotonicMs() < end) {
        const int32_t n = PollerWait(poller_, events, 8, 50);
        for (int32_t k = 0; k < n; ++k) {
            const int i = static_cast<int>(events[k].token) - 100;
            ASSERT_TRUE(i >= 0 && i < kPairs && i % 3 == 0) << events[k].token;
            char byte;
            if (!seen[i]) {
                EXPECT_EQ(SocketReceive(pairs[i].served, &byte, 1), 1);
                seen[i] = true;
                ++count;
            }
        }
    }
    EXPECT_EQ(count, (kPairs + 2) / 3);
    for (int i = 0; i < kPairs; ++i) PollerRemove(poller_, pairs[i].served);
}

// A long wait is not a blind one: a socket that turns readable or writable
// during it is reported then, not when the wait runs out (bounded loosely
// here, far below the wait's own length).
TEST_F(PlatformPollerTest, ALongWaitReportsSocketsThatTurnReadyDuringIt) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    ASSERT_TRUE(SocketSetBlocking(pair.served, false));
    PollEvent events[4];
    // A long wait during which the peer acts after 100 ms: its events, and
    // how long it took.
    const auto waitWhile = [&](auto peerAction, uint64_t* took) {
        std::thread peer([&] {
            SleepMs(100);
            peerAction();
        });
        const uint64_t start = MonotonicMs();
        const int32_t n = PollerWait(poller_, events, 4, 20000);
        *took = MonotonicMs() - start;
        peer.join();
        return n;
    };
    uint64_t took = 0;

    ASSERT_TRUE(PollerAdd(poller_, pair.served, kPollReadable, 5));
    EXPECT_EQ(PollerWait(poller_, events, 4, 30), 0);
    ASSERT_EQ(waitWhile([&] { SocketSend(pair.client, "r", 1); }, &took), 1);
    EXPECT_EQ(events[0].token, 5u);
    EXPECT_NE(events[0].events & kPollReadable, 0u);
    EXPECT_LT(took, 5000u);
    char byte;
    EXPECT_EQ(SocketReceive(pair.served, &byte, 1), 1);

    ASSERT_TRUE(FillUntilWouldBlock(pair.served));
    ASSERT_TRUE(PollerChange(poller_, pair.served, kPollReadable | kPollWritable, 6));
    EXPECT_EQ(PollerWait(poller_, events, 4, 50), 0);
    const auto drain = [&] {
        static char bytes[65536];
        SocketSetReceiveTimeout(pair.client, 200);
        while (SocketReceive(pair.client, bytes, sizeof(bytes)) > 0) {
        }
    };
    ASSERT_EQ(waitWhile(drain, &took), 1);
    EXPECT_EQ(events[0].token, 6u);
    EXPECT_NE(events[0].events & kPollWritable, 0u);
    EXPECT_LT(took, 5000u);
    PollerRemove(poller_, pair.served);
}

// Why a call moved no bytes, as a loop needs to tell a slow peer from a
// broken one.
TEST_F(PlatformPollerTest, SocketCallsSayWhyTheyMovedNoBytes) {
    char buffer[16];
    Error error = Error::kOther;
    {
        Pair pair;
        ASSERT_TRUE(pair.Ok());
        EXPECT_EQ(SocketSend(pair.client, "ok", 2, &error), 2);
        EXPECT_EQ(error, Error::kNone);
        EXPECT_EQ(SocketReceive(pair.served, buffer, sizeof(buffer), &error), 2);
        EXPECT_EQ(error, Error::kNone);

        ASSERT_TRUE(SocketSetBlocking(pair.served, false));
        EXPECT_EQ(SocketReceive(pair.served, buffer, sizeof(buffer), &error), -1);
        EXPECT_EQ(error, Error::kWouldBlock);
        EXPECT_TRUE(FillUntilWouldBlock(pair.served));

        // A blocking socket's receive time-out, then a shut-down socket.
        Pair other;
        ASSERT_TRUE(other.Ok());
        ASSERT_TRUE(SocketSetReceiveTimeout(other.served, 100));
        EXPECT_EQ(SocketReceive(other.served, buffer, sizeof(buffer), &error), -1);
        EXPECT_EQ(error, Error::kTimedOut);

        SocketShutdown(other.client);
        EXPECT_EQ(SocketSend(other.client, "x", 1, &error), -1);
        EXPECT_EQ(error, Error::kClosed);
        EXPECT_EQ(SocketReceive(other.served, buffer, sizeof(buffer), &error), 0);
        EXPECT_EQ(error, Error::kClosed);
    }
    {
        // Linger 0: the peer's close resets the connection. Wine reports the
        // reset as a close; either way the call says the peer is gone.
        Pair pair;
        ASSERT_TRUE(pair.Ok());
        ASSERT_TRUE(SocketSetLinger(pair.client, true, 0));
        SocketClose(pair.client);
        pair.client = kInvalidSocket;
        ASSERT_EQ(SocketWaitReadable(pair.served, 2000), WaitResult::kReadable);
        const int32_t got = SocketReceive(pair.served, buffer, sizeof(buffer), &error);
        EXPECT_TRUE((got == -1 && error == Error::kReset) || (got == 0 && error == Error::kClosed))
            << got << " " << static_cast<int>(error.kind) << " " << error.code;
    }
}

}  // namespace
