// The host's name and the name lookup of the platform layer, held to
// Winsock's meaning on both backends: gethostname's zero-terminated name and
// gethostbyname's addresses in network byte order. The lookups stay on the
// machine: a dotted address needs no resolver.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "test_support.h"

using namespace platform;

namespace {

class PlatformHostNamesTest : public TempDirTest {};

TEST_F(PlatformHostNamesTest, HostNameIsAZeroTerminatedText) {
    char name[256];
    std::memset(name, 'x', sizeof(name));
    ASSERT_TRUE(HostName(name, sizeof(name)));
    EXPECT_NE(name[0], '\0');
    EXPECT_NE(std::memchr(name, '\0', sizeof(name)), nullptr);
}

TEST_F(PlatformHostNamesTest, DottedAddressLooksUpAsItselfInNetworkOrder) {
    uint32_t addresses[8] = {};
    ASSERT_GE(HostAddresses("127.0.0.1", addresses, 8), 1);
    EXPECT_EQ(addresses[0], AddressFromText("127.0.0.1"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addresses[0]);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);

    // No more than the room given.
    uint32_t one[2] = {0, 0xDEADBEEF};
    EXPECT_EQ(HostAddresses("127.0.0.1", one, 1), 1);
    EXPECT_EQ(one[1], 0xDEADBEEFu);
}

}  // namespace
