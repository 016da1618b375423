// The frame image a sender packs once for every viewer, against the raw
// bytes a phone expects at their fixed offsets, and against the phone
// side's own cutter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "buffering/frame_ring.h"
#include "engine/frame_image.h"
#include "mobilestream.h"
#include "phone/frame_packer.h"

namespace {

TEST(FrameImageTest, PacketsBackToBackWithTheLastPaddedForFullPhones) {
    auto slot = std::make_unique<FrameSlot>();
    slot->sequence = 300;  // 300 mod 255 = 45
    slot->type = MOBILE_FRAME_SIDE21;
    slot->length = 404 + 10;
    for (uint32_t i = 0; i < slot->length; ++i) slot->payload[i] = static_cast<uint8_t>(i + 1);
    auto image = std::make_unique<FrameImage>();
    PackImage(image.get(), *slot);

    // Two packets: 8 + 404, then 8 + 10, then zeros to 412.
    ASSERT_EQ(image->compactSize, 8u + 404u + 8u + 10u);
    ASSERT_EQ(image->fullSize, 2u * 412u);
    const uint8_t first[8] = {127, 21, 45, 0, 2, 0x94, 0x01, 0};  // chunk 404
    const uint8_t second[8] = {127, 21, 45, 1, 2, 10, 0, 0};
    EXPECT_EQ(std::memcmp(image->bytes, first, 8), 0);
    EXPECT_EQ(image->bytes[8], 1);
    EXPECT_EQ(image->bytes[8 + 403], static_cast<uint8_t>(404));
    EXPECT_EQ(std::memcmp(image->bytes + 412, second, 8), 0);
    EXPECT_EQ(image->bytes[420], static_cast<uint8_t>(405));
    for (uint32_t i = image->compactSize; i < image->fullSize; ++i) {
        ASSERT_EQ(image->bytes[i], 0) << i;
    }

    // What a compact phone takes is what the phone side's cutter makes.
    PackedFrame cut;
    ASSERT_EQ(PackFrame(PacketFrameOf(*slot), true, cut), image->compactSize);
    EXPECT_EQ(std::memcmp(cut, image->bytes, image->compactSize), 0);
    ASSERT_EQ(PackFrame(PacketFrameOf(*slot), false, cut), image->fullSize);
    EXPECT_EQ(std::memcmp(cut, image->bytes, 412), 0);
}

TEST(FrameImageTest, KindsOfTheHostsTypes) {
    struct Case {
        uint32_t type;
        uint8_t kind;
    };
    const Case cases[] = {{MOBILE_FRAME_KEY, 36},    {MOBILE_FRAME_START, 9},
                          {MOBILE_FRAME_SIDE21, 21}, {MOBILE_FRAME_SIDE22, 22},
                          {MOBILE_FRAME_DELTA, 37},  {16, 37}};
    auto slot = std::make_unique<FrameSlot>();
    auto image = std::make_unique<FrameImage>();
    for (const Case& c : cases) {
        slot->type = c.type;
        slot->length = 1;
        PackImage(image.get(), *slot);
        EXPECT_EQ(image->bytes[1], c.kind) << c.type;
        EXPECT_EQ(image->compactSize, 9u);
    }
}

}  // namespace
