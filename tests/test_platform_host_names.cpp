// The host's name and the name lookup of the platform layer, held to
// Winsock's meaning on both backends: gethostname's zero-terminated name and
// gethostbyname's addresses in network byte order. The lookups stay on the
// machine: a dotted address needs no resolver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

struct Visited {
    std::vector<uint32_t> addresses;
    bool stop;
};

bool Visit(uint32_t address, void* context) {
    auto* visited = static_cast<Visited*>(context);
    visited->addresses.push_back(address);
    return visited->stop;
}

TEST_F(PlatformHostNamesTest, DottedAddressLooksUpAsItselfInNetworkOrder) {
    Visited all{{}, false};
    EXPECT_EQ(VisitHostAddresses("127.0.0.1", Visit, &all), 0);
    ASSERT_GE(all.addresses.size(), 1u);
    EXPECT_EQ(all.addresses[0], AddressFromText("127.0.0.1"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&all.addresses[0]);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);

    // The walk ends where the visit says so.
    Visited first{{}, true};
    EXPECT_EQ(VisitHostAddresses("127.0.0.1", Visit, &first), 1);
    EXPECT_EQ(first.addresses.size(), 1u);
}

}  // namespace
