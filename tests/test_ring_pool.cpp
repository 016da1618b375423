#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "buffering/channel_table.h"
#include "buffering/ring_pool.h"
#include "buffering/seams/frame_copies.h"
#include "state/server_state.h"
#include "test_support.h"

namespace {

// Peeks at a ring, from the thread that wrote it.
const FrameSlot& SlotOf(const FrameRing* ring, uint32_t at) NO_THREAD_SAFETY_ANALYSIS {
    return ring->slots[at];
}
uint32_t HeldBy(const FrameRing* ring) NO_THREAD_SAFETY_ANALYSIS { return ring->framesHeld; }

class RingPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = NewRingPool();
        ASSERT_NE(pool_, nullptr);
        platform::LockInit(&ChannelAt(0).attachLock);
        platform::LockGuard hold(&ChannelAt(0).attachLock);
        ChannelAt(0).sequence = 0;
    }
    void TearDown() override {
        DestroyRings(pool_);
        DeleteRingPool(pool_);
        platform::LockDelete(&ChannelAt(0).attachLock);
    }
    int32_t Count() {
        platform::LockGuard hold(&pool_->lock);
        return pool_->count;
    }
    PoolEntry Entry(int32_t i) {
        platform::LockGuard hold(&pool_->lock);
        return pool_->entries[i];
    }
    void Write(FrameRing* ring, const FrameSlot* record) {
        platform::LockGuard writer(&ChannelAt(0).attachLock);
        WriteFrame(ChannelAt(0), ring, record);
    }
    RingPool* pool_ = nullptr;
};

TEST_F(RingPoolTest, CreatesTheStartRings) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    EXPECT_EQ(Count(), 8);
    for (int i = 0; i < kPoolEntries; ++i) {
        if (i >= 8) {
            EXPECT_EQ(Entry(i).ring, nullptr);
            continue;
        }
        ASSERT_NE(Entry(i).ring, nullptr);
        EXPECT_FALSE(Entry(i).inUse);
        EXPECT_FALSE(Entry(i).dynamic);
        EXPECT_EQ(Entry(i).ring->slotCount, kRingSlots);
    }
}

TEST_F(RingPoolTest, RefusesMoreThanSixtyFourRings) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    EXPECT_EQ(CreateRings(pool_, 65), CreateResult::kTooMany);
    EXPECT_EQ(Count(), 8);
}

TEST_F(RingPoolTest, EmptyPoolAndNullRing) {
    EXPECT_EQ(AcquireRing(pool_), nullptr);
    EXPECT_EQ(ReleaseRing(pool_, nullptr), ReleaseResult::kNoRing);
}

TEST_F(RingPoolTest, NinthRingIsMadeOnDemandAndFreedOnReturn) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    std::vector<FrameRing*> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(AcquireRing(pool_));
    FrameRing* ninth = AcquireRing(pool_);
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(Entry(8).ring, ninth);
    EXPECT_TRUE(Entry(8).inUse);
    EXPECT_TRUE(Entry(8).dynamic);
    EXPECT_EQ(Count(), 9);
    EXPECT_EQ(ReleaseRing(pool_, ninth), ReleaseResult::kReleased);
    EXPECT_EQ(Entry(8).ring, nullptr);
    EXPECT_EQ(Count(), 8);
    for (FrameRing* ring : taken) EXPECT_EQ(ReleaseRing(pool_, ring), ReleaseResult::kReleased);
}

TEST_F(RingPoolTest, ReturnFreesTheEntryOfThatRingOnly) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    std::vector<FrameRing*> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(AcquireRing(pool_));
    FrameRing* eighth = taken[8];
    FrameRing* ninth = taken[9];
    ASSERT_EQ(Entry(8).ring, eighth);
    ASSERT_EQ(Entry(9).ring, ninth);
    EXPECT_EQ(ReleaseRing(pool_, ninth), ReleaseResult::kReleased);
    EXPECT_EQ(Entry(8).ring, eighth);
    EXPECT_EQ(Entry(9).ring, nullptr);
    EXPECT_EQ(Count(), 9);
    EXPECT_TRUE(Entry(8).inUse);
    // The free entry is the one made again.
    taken[9] = AcquireRing(pool_);
    EXPECT_EQ(taken[9], Entry(9).ring);
    for (FrameRing* ring : taken) EXPECT_EQ(ReleaseRing(pool_, ring), ReleaseResult::kReleased);
    EXPECT_EQ(Count(), 8);
}

TEST_F(RingPoolTest, StartRingComesBackReset) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    FrameRing* ring = AcquireRing(pool_);
    ASSERT_EQ(ring, Entry(0).ring);
    auto record = std::make_unique<FrameSlot>();
    record->type = 0;
    record->length = 20;
    for (int i = 0; i < 3; ++i) Write(ring, record.get());
    ring->keyFrameWait = 1;
    ASSERT_EQ(ReleaseRing(pool_, ring), ReleaseResult::kReleased);
    EXPECT_FALSE(Entry(0).inUse);
    EXPECT_EQ(AcquireRing(pool_), ring);
    EXPECT_EQ(ring->readIndex.load(), 0u);
    EXPECT_EQ(ring->writeIndex.load(), 0u);
    EXPECT_EQ(HeldBy(ring), 0u);
    EXPECT_EQ(ring->keyFrameWait.load(), 0u);
    EXPECT_EQ(SlotOf(ring, 0).sequence, 0u);
    int32_t position = -1;
    auto out = std::make_unique<FrameSlot>();
    EXPECT_EQ(ReadFrame(ring, out.get(), 0, &position, ReadMode::kSearch), ReadResult::kEmpty);
    // The channel's numbers go on.
    Write(ring, record.get());
    EXPECT_EQ(SlotOf(ring, 0).sequence, 4u);
}

TEST_F(RingPoolTest, SixtyFourRingsInUseLeaveNoneToGive) {
    ASSERT_EQ(CreateRings(pool_, 8), CreateResult::kCreated);
    std::vector<FrameRing*> taken;
    for (int i = 0; i < 64; ++i) {
        taken.push_back(AcquireRing(pool_));
        ASSERT_NE(taken.back(), nullptr) << i;
    }
    EXPECT_EQ(Count(), 64);
    EXPECT_EQ(AcquireRing(pool_), nullptr);
    for (FrameRing* ring : taken) ReleaseRing(pool_, ring);
    EXPECT_EQ(Count(), 8);
}

// Sessions of many channels take and give back rings at once while their
// channels' frames are written and read, as the library does it: the pool
// calls and the writes under attachLock, the reads with no lock.
class RingPoolConcurrencyTest : public StartedLibraryTest {};

TEST_F(RingPoolConcurrencyTest, ChannelsTakeWriteReadAndReturnRingsAtOnce) {
    serverState.serverRunning = 1;
    constexpr int kChannels = 16;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int ch = 0; ch < kChannels; ++ch) {
        threads.emplace_back([ch] {
            auto record = std::make_unique<FrameSlot>();
            auto out = std::make_unique<FrameSlot>();
            for (int round = 0; round < 40; ++round) {
                FrameRing* ring;
                {
                    platform::LockGuard hold(&ChannelAt(ch).attachLock);
                    ring = AttachRing(ChannelAt(ch));
                    ASSERT_NE(ring, nullptr);
                    SetChannelViewers(ChannelAt(ch), ring, 1);
                }
                for (int f = 0; f < 10; ++f) {
                    record->type = f % 3 == 0 ? 0 : 1;
                    record->length = 64 + f;
                    std::memset(record->payload, ch, record->length);
                    {
                        platform::LockGuard hold(&ChannelAt(ch).attachLock);
                        WriteFrame(ChannelAt(ch), ring, record.get());
                    }
                    int32_t position = -1;
                    if (ReadFrame(ring, out.get(), 0, &position, ReadMode::kSearch) ==
                        ReadResult::kFrame) {
                        ASSERT_EQ(out->payload[0], ch);
                    }
                }
                platform::LockGuard hold(&ChannelAt(ch).attachLock);
                SetChannelViewers(ChannelAt(ch), ring, 0);
                DetachRing(ChannelAt(ch));
            }
        });
    }
    std::thread watcher([&stop] {
        while (!stop) {
            for (uint32_t ch = 0; ch < kChannels; ++ch) {
                uint32_t viewers = 9;
                GetChannelState(static_cast<int32_t>(ch));
                EXPECT_EQ(Mobile_GetMobileConnect(ch, &viewers), 0);
                EXPECT_LE(viewers, 1u);
            }
        }
    });
    for (auto& t : threads) t.join();
    stop = true;
    watcher.join();
    serverState.serverRunning = 0;
    EXPECT_EQ(PoolRingCount(), 8);
}

}  // namespace
