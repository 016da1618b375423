#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "buffering/channel_table.h"
#include "buffering/frame_ring.h"
#include "buffering/seams/frame_copies.h"
#include "state/server_state.h"

namespace {

constexpr int32_t kChannel = 5;

class FrameRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::LockInit(&ChannelAt(kChannel).attachLock);
        {
            // The channel numbers its frames; this one's start from 1.
            platform::LockGuard hold(&ChannelAt(kChannel).attachLock);
            ChannelAt(kChannel).sequence = 0;
        }
        ASSERT_EQ(AllocSlots(&ring_, kRingSlots), SlotsResult::kMade);
    }
    void TearDown() override {
        FreeSlots(&ring_);
        platform::LockDelete(&ChannelAt(kChannel).attachLock);
    }
    // Writes a frame of the given type whose payload is `length` bytes of
    // `fill`; returns the ring's new writeIndex.
    uint32_t Write(uint32_t type, uint32_t length = 16, uint8_t fill = 0xAB) {
        record_->type = type;
        record_->length = length;
        std::memset(record_->payload, fill, length);
        platform::LockGuard writer(&ChannelAt(kChannel).attachLock);
        uint32_t writeIndex = ~0u;
        EXPECT_EQ(WriteFrame(ChannelAt(kChannel), &ring_, record_.get(), &writeIndex),
                  WriteResult::kStored);
        return writeIndex;
    }
    // A read into out_; the slot of the frame read goes to slot_.
    ReadResult Read(uint32_t wanted, int32_t* position, ReadMode mode) {
        slot_ = ~0u;
        return ReadFrame(&ring_, out_.get(), wanted, position, mode, &slot_);
    }

    // The tests' peeks run on the one thread that also writes.
    const FrameSlot& Slot(uint32_t at) NO_THREAD_SAFETY_ANALYSIS { return ring_.slots[at]; }
    uint32_t Held() NO_THREAD_SAFETY_ANALYSIS { return ring_.framesHeld; }

    FrameRing ring_{};
    uint32_t slot_ = ~0u;
    std::unique_ptr<FrameSlot> record_ = std::make_unique<FrameSlot>();
    std::unique_ptr<FrameSlot> out_ = std::make_unique<FrameSlot>();
};

TEST_F(FrameRingTest, NewRingIsEmptyInBothModes) {
    int32_t position = -1;
    EXPECT_EQ(Read(0, &position, ReadMode::kSearch), ReadResult::kEmpty);
    EXPECT_EQ(Read(0, &position, ReadMode::kSequential), ReadResult::kEmpty);
    EXPECT_EQ(position, -1);
}

TEST_F(FrameRingTest, FirstWriteStoresSequenceOneInSlotZero) {
    EXPECT_EQ(Write(0, 100, 0x5A), 1u);
    EXPECT_EQ(Slot(0).sequence, 1u);
    EXPECT_EQ(Slot(0).length, 100u);
    int32_t position = -1;
    ASSERT_EQ(Read(0, &position, ReadMode::kSearch), ReadResult::kFrame);
    EXPECT_EQ(slot_, 0u);
    EXPECT_EQ(out_->sequence, 1u);
    EXPECT_EQ(out_->type, 0u);
    EXPECT_EQ(out_->length, 100u);
    EXPECT_EQ(out_->payload[0], 0x5A);
    EXPECT_EQ(out_->payload[99], 0x5A);
}

TEST_F(FrameRingTest, FullRingOverwritesTheOldestFrame) {
    for (uint32_t i = 1; i <= 35; ++i) ASSERT_EQ(Write(1), i % 36);
    EXPECT_EQ(ring_.readIndex.load(), 0u);
    EXPECT_EQ(ring_.writeIndex.load(), 35u);
    EXPECT_EQ(Held(), 35u);
    EXPECT_EQ(Write(1), 0u);
    EXPECT_EQ(ring_.readIndex.load(), 1u);
    EXPECT_EQ(Held(), 35u);
    EXPECT_EQ(Write(1), 1u);
    EXPECT_EQ(ring_.readIndex.load(), 2u);
    EXPECT_EQ(Slot(35).sequence, 36u);
    EXPECT_EQ(Slot(0).sequence, 37u);
}

TEST_F(FrameRingTest, SearchNeverReturnsTheGapSlot) {
    // A key frame then 35 ordinary frames: the ring is full, readIndex is 1,
    // and slot 0 at writeIndex still holds the overwritten key frame.
    Write(MOBILE_FRAME_KEY);
    for (int i = 0; i < 35; ++i) Write(MOBILE_FRAME_DELTA);
    ASSERT_EQ(ring_.writeIndex.load(), 0u);
    ASSERT_EQ(ring_.readIndex.load(), 1u);
    ASSERT_EQ(Slot(0).type, static_cast<uint32_t>(MOBILE_FRAME_KEY));
    for (int32_t start : {-1, 0, 1, 20, 35}) {
        int32_t position = start;
        EXPECT_EQ(Read(0, &position, ReadMode::kSearch), ReadResult::kNoStart) << "from " << start;
        EXPECT_EQ(position, 35) << "from " << start;
    }
}

TEST_F(FrameRingTest, SearchWrapsPastTheLastSlot) {
    // 38 frames: sequences 4 to 38 are held in slots 3 to 35, 0 and 1; the
    // only start frame is the newest, sequence 38 in slot 1.
    for (int i = 0; i < 37; ++i) Write(MOBILE_FRAME_DELTA);
    Write(MOBILE_FRAME_START);
    ASSERT_EQ(ring_.writeIndex.load(), 2u);
    ASSERT_EQ(ring_.readIndex.load(), 3u);
    int32_t position = 30;
    EXPECT_EQ(Read(0, &position, ReadMode::kSearch), ReadResult::kFrame);
    EXPECT_EQ(slot_, 1u);
    EXPECT_EQ(out_->sequence, 38u);
    position = -1;
    EXPECT_EQ(Read(38, &position, ReadMode::kSearch), ReadResult::kFrame);
    EXPECT_EQ(slot_, 1u);
    EXPECT_EQ(Read(39, &position, ReadMode::kSearch), ReadResult::kNoStart);
    EXPECT_EQ(position, 1);
}

TEST_F(FrameRingTest, SearchWithoutStartFrameAnswersNoStartAtTheNewestSlot) {
    for (int i = 0; i < 5; ++i) Write(1);
    int32_t position = -1;
    EXPECT_EQ(Read(0, &position, ReadMode::kSearch), ReadResult::kNoStart);
    EXPECT_EQ(position, 4);
}

TEST_F(FrameRingTest, SearchFindsEveryStartTypeAndSkipsOlderStarts) {
    // Sequences 1..7: types 0 1 9 1 21 22 7.
    for (uint32_t type : {0u, 1u, 9u, 1u, 21u, 22u, 7u}) Write(type);
    struct Case {
        uint32_t wanted;
        uint32_t slot;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}, {4, 4}, {6, 5}};
    for (const Case& c : cases) {
        int32_t position = -1;
        EXPECT_EQ(Read(c.wanted, &position, ReadMode::kSearch), ReadResult::kFrame)
            << "wanted " << c.wanted;
        EXPECT_EQ(slot_, c.slot) << "wanted " << c.wanted;
    }
    int32_t position = -1;
    EXPECT_EQ(Read(7, &position, ReadMode::kSearch), ReadResult::kNoStart);
}

TEST_F(FrameRingTest, SequentialReadOutcomes) {
    for (int i = 0; i < 6; ++i) Write(1);  // sequences 1..6 in slots 0..5
    int32_t position = 6;                  // writeIndex
    EXPECT_EQ(Read(6, &position, ReadMode::kSequential), ReadResult::kNotYet);
    position = 2;
    // Slot 2 holds 3 = wanted + 1.
    EXPECT_EQ(Read(2, &position, ReadMode::kSequential), ReadResult::kFrame);
    EXPECT_EQ(slot_, 2u);
    EXPECT_EQ(out_->sequence, 3u);
    EXPECT_EQ(position, 2);
    position = 3;
    // Slot 3 holds 4 = 0 + 4.
    EXPECT_EQ(Read(0, &position, ReadMode::kSequential), ReadResult::kFellBehind);
    EXPECT_EQ(position, 3);
    position = 1;
    EXPECT_EQ(Read(5, &position, ReadMode::kSequential), ReadResult::kNotYet);  // holds 2 < 6
    position = -1;
    EXPECT_EQ(Read(0, &position, ReadMode::kSequential), ReadResult::kFrame);  // from readIndex
    EXPECT_EQ(slot_, 0u);
}

TEST_F(FrameRingTest, PositionsWrapModuloTheSlotCount) {
    for (int i = 0; i < 6; ++i) Write(1);
    int32_t position = 36;
    EXPECT_EQ(Read(0, &position, ReadMode::kSequential), ReadResult::kFrame);
    EXPECT_EQ(slot_, 0u);
    position = 40;
    EXPECT_EQ(Read(4, &position, ReadMode::kSequential), ReadResult::kFrame);
    EXPECT_EQ(slot_, 4u);
    EXPECT_EQ(position, 40);  // unchanged on success
}

TEST_F(FrameRingTest, MissingArguments) {
    int32_t position = -1;
    platform::LockGuard writer(&ChannelAt(kChannel).attachLock);
    EXPECT_EQ(WriteFrame(ChannelAt(kChannel), nullptr, record_.get()), WriteResult::kMissing);
    EXPECT_EQ(WriteFrame(ChannelAt(kChannel), &ring_, nullptr), WriteResult::kMissing);
    EXPECT_EQ(ReadFrame(nullptr, out_.get(), 0, &position, ReadMode::kSearch),
              ReadResult::kMissing);
    EXPECT_EQ(ReadFrame(&ring_, nullptr, 0, &position, ReadMode::kSearch), ReadResult::kMissing);
    FrameRing bare{};
    EXPECT_EQ(AllocSlots(&bare, 0), SlotsResult::kNoCount);
    EXPECT_EQ(bare.slots, nullptr);
    EXPECT_EQ(WriteFrame(ChannelAt(kChannel), &bare, record_.get()), WriteResult::kMissing);
    EXPECT_EQ(ReadFrame(&bare, out_.get(), 0, &position, ReadMode::kSearch), ReadResult::kMissing);
    FreeSlots(&bare);
}

TEST_F(FrameRingTest, SlotsAreCacheLineAligned) {
    const auto base = reinterpret_cast<uintptr_t>(ring_.slots);
    EXPECT_EQ(base % 64, 0u);
    // Slot 1 is used because its address also depends on the slot size. The data after the frame
    // header starts on a 64-byte boundary, and a size divisible by 64 keeps that true for every
    // slot.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Slot(1).payload + kFrameHeaderSize) % 64, 0u);
    EXPECT_EQ(sizeof(FrameSlot) % 64, 0u);
}

}  // namespace
