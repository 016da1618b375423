#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/lifecycle.h"
#include "frame/server_state.h"
#include "front/relay_queue.h"
#include "front/relay_slots.h"
#include "test_support.h"

namespace {

RelayRequest Request(const char* address, uint16_t port, std::vector<uint8_t> channels) {
    RelayRequest request{};
    std::strncpy(request.address, address, sizeof(request.address));
    request.port = port;
    for (uint32_t i = 0; i < 8; ++i) request.registrationData[i] = 0x01010101u * (i + 1);
    request.listedChannels = static_cast<uint8_t>(channels.size());
    for (size_t i = 0; i < channels.size() && i < sizeof(request.channels); ++i) {
        request.channels[i] = channels[i];
    }
    return request;
}

RelayRequest PendingEntry(int32_t index) {
    platform::LockGuard hold(&serverState.relayQueueLock);
    return serverState.pendingRelay[index];
}

int32_t PendingCount() {
    return platform::SharedRelay()->pendingRelayCount.load();
}

// The queue works from the library's load on; these cases need no started
// library, whose listener would drain it.
class RelayQueueTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ClearRelayQueue();
    }
};

TEST_F(RelayQueueTest, StoresThreeRequestsAndDropsTheFourth) {
    for (uint16_t port : {7001, 7002, 7003}) {
        RelayRequest request = Request("127.0.0.1", port, {2, 5});
        request.occupied = 0;  // the host's value is overwritten
        EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    }
    EXPECT_EQ(PendingCount(), 3);
    const RelayRequest fourth = Request("127.0.0.1", 7004, {1});
    EXPECT_EQ(Mobile_SetMobileRelayReq(&fourth), 0);
    EXPECT_EQ(PendingCount(), 3);
    for (int32_t i = 0; i < kPendingRelays; ++i) {
        RelayRequest expected = Request("127.0.0.1", static_cast<uint16_t>(7001 + i), {2, 5});
        expected.occupied = 1;
        const RelayRequest stored = PendingEntry(i);
        EXPECT_EQ(std::memcmp(&stored, &expected, sizeof(stored)), 0) << i;
    }
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
    EXPECT_EQ(Mobile_SetMobileRelayReq(nullptr), 0);
    EXPECT_EQ(PendingCount(), 3);
}

// A process that died while storing leaves relayQueueBusy set in the block
// that every process shares: the store waits its bounded while, then goes on
// and leaves the flag clear for the next caller.
TEST_F(RelayQueueTest, ABusyFlagLeftByADeadProcessHoldsNothingUp) {
    platform::SharedRelay()->relayQueueBusy.store(1);
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    EXPECT_EQ(PendingEntry(0).occupied, 1);
    EXPECT_EQ(PendingCount(), 1);
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
}

TEST_F(RelayQueueTest, InitDiscardsWhatWasStoredBeforeIt) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    platform::SharedRelay()->relayQueueBusy.store(1);
    ASSERT_EQ(InitMobileDll(), 0);
    EXPECT_EQ(PendingEntry(0).occupied, 0);
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
    EXPECT_EQ(DestroyMobileDll(), 0);
}

class RelaySlotTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ClearRelaySlots();
        serverState.serverRunning = 1;
    }
    void TearDown() override {
        serverState.serverRunning = 0;
        ClearRelaySlots();
        TempDirTest::TearDown();
    }
};

TEST_F(RelaySlotTest, ClaimsTakeTheLowestFreeSlotWithACopyOfTheRequest) {
    const RelayRequest request = Request("127.0.0.1", 7001, {2, 5});
    RelayClaim first{};
    RelayClaim second{};
    ASSERT_TRUE(ClaimRelaySlot(request, 2, &first));
    ASSERT_TRUE(ClaimRelaySlot(request, 5, &second));
    EXPECT_EQ(first.slot, 0);
    EXPECT_EQ(second.slot, 1);
    EXPECT_EQ(RelayWorkerCount(), 2);

    RelayRequest record{};
    ASSERT_TRUE(ReadRelayClaim(second, &record));
    RelayRequest expected = request;
    expected.occupied = 1;
    expected.listedChannels = 5;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);

    FreeRelaySlot(first);
    EXPECT_FALSE(RelaySlotInUse(0));
    EXPECT_EQ(RelayWorkerCount(), 1);
    RelayClaim third{};
    ASSERT_TRUE(ClaimRelaySlot(request, 7, &third));
    EXPECT_EQ(third.slot, 0);
    EXPECT_NE(third.ticket, first.ticket);

    const RelayClaim passed = RelayClaimFromArgument(RelayClaimArgument(third));
    EXPECT_EQ(passed.slot, third.slot);
    EXPECT_EQ(passed.ticket, third.ticket);
}

TEST_F(RelaySlotTest, SixteenSlotsAtMostAndNoneOnceTheServerStopped) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    RelayClaim claim{};
    for (int32_t i = 0; i < kRelayWorkers; ++i) ASSERT_TRUE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_FALSE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_EQ(RelayWorkerCount(), kRelayWorkers);
    FreeRelaySlot(claim);
    serverState.serverRunning = 0;
    EXPECT_FALSE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_EQ(RelayWorkerCount(), kRelayWorkers - 1);
}

// StopServer (or InitMobileDll) empties the slots while a worker still runs,
// and a later dispatch hands its slot to a new worker: the old worker's
// claim is void, so its end frees nothing of the new one's.
TEST_F(RelaySlotTest, AClearedClaimNeverFreesTheSlotsNextHolder) {
    const RelayRequest request = Request("127.0.0.1", 7001, {3});
    RelayClaim old{};
    ASSERT_TRUE(ClaimRelaySlot(request, 3, &old));
    StopServer();
    EXPECT_EQ(RelayWorkerCount(), 0);
    RelayRequest record{};
    EXPECT_FALSE(ReadRelayClaim(old, &record));

    serverState.serverRunning = 1;
    RelayClaim next{};
    ASSERT_TRUE(ClaimRelaySlot(request, 4, &next));
    ASSERT_EQ(next.slot, old.slot);
    FreeRelaySlot(old);
    ReleaseRelaySlot(old.slot);
    EXPECT_TRUE(RelaySlotInUse(next.slot));
    EXPECT_EQ(RelayWorkerCount(), 1);
    ASSERT_TRUE(ReadRelayClaim(next, &record));
    EXPECT_EQ(record.listedChannels, 4);
    FreeRelaySlot(next);
    FreeRelaySlot(next);
    EXPECT_EQ(RelayWorkerCount(), 0);
}

// Claims, frees and clears from many threads at once: the count always
// equals the slots in use and stays within 0..16.
TEST_F(RelaySlotTest, TheCountFollowsTheSlotsUnderContention) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int32_t round = 0; round < 2000; ++round) {
                RelayClaim claim{};
                if (ClaimRelaySlot(request, 1, &claim)) FreeRelaySlot(claim);
                if (ClaimRelaySlot(request, 2, &claim) && round % 3 == 0) FreeRelaySlot(claim);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            ClearRelaySlots();
            std::this_thread::yield();
        }
    });
    for (size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
    stop = true;
    threads.back().join();
    platform::LockGuard hold(&serverState.relaySlotLock);
    int32_t inUse = 0;
    for (const RelayWorkerSlot& slot : serverState.relayWorkers) inUse += slot.inUse != 0;
    EXPECT_EQ(serverState.relayWorkerCount, inUse);
}

}  // namespace
