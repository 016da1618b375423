// IsLocalClient's three stages, with the machine's interface list and host
// addresses given through the platform's seam, so every case runs the same
// on any machine and under Wine.
#include <gtest/gtest.h>

#include <vector>

#include "access/client_locality.h"
#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

// Each test describes a machine, loads it into the platform's fakes through Become, and then asks
// IsLocalClient about a client address given as text. The fakes are shared state that stays in
// force until replaced, so they must be set before the question, and TearDown hands the platform
// back to the real machine. The last test uses no fakes and reads the real interface list through
// a datagram socket.
uint32_t Ip(const char* text) { return platform::AddressFromText(text); }

constexpr uint32_t kUp = platform::kInterfaceUp;
constexpr uint32_t kLoopback = platform::kInterfaceLoopback;
// Passed in place of a count, so that a list that cannot be had stays distinct from one with 0
// entries.
constexpr int32_t kUnavailable = -1;

platform::InterfaceEntry Interface(uint32_t flags, const char* address, const char* netmask) {
    return platform::InterfaceEntry{flags, Ip(address), Ip(netmask)};
}

// The defaults describe a machine that answers both questions with nothing, so a case names only
// what differs.
struct Machine {
    std::vector<platform::InterfaceEntry> interfaces = {};
    bool listAvailable = true;
    std::vector<uint32_t> hostAddresses = {};
    bool lookupWorks = true;
};

struct LocalityCase {
    const char* what;
    Machine machine;
    const char* client;
    bool local;
};

class ClientLocalityTest : public ::testing::Test {
protected:
    // Without this a fake list would carry over into MachineListMarksLoopbackTheWin32Way, which
    // needs the real one.
    void TearDown() override { platform::UseMachineInterfaces(); }

    // Both fakes are replaced on every call, so a loop over cases keeps nothing from the case
    // before.
    void Become(const Machine& machine) {
        platform::FakeInterfaceList(
            machine.interfaces.data(),
            machine.listAvailable ? static_cast<int32_t>(machine.interfaces.size()) : kUnavailable);
        platform::FakeHostAddresses(machine.hostAddresses.data(),
                                    machine.lookupWorks
                                        ? static_cast<int32_t>(machine.hostAddresses.size())
                                        : kUnavailable);
    }
};

TEST_F(ClientLocalityTest, FixedRangesNeedNoInterfaceOrHostName) {
    // Nothing of the machine answers: only the fixed ranges can say local.
    Become(Machine{.listAvailable = false, .lookupWorks = false});
    for (const char* client : {"192.168.5.7", "10.1.2.3", "0.1.2.3", "172.16.0.1", "172.31.255.255",
                               "127.0.0.1", "169.254.9.9"}) {
        EXPECT_TRUE(IsLocalClient(Ip(client))) << client;
    }
    for (const char* client :
         {"172.15.0.1", "172.32.0.1", "192.169.0.1", "169.253.0.1", "127.1.0.1", "8.8.8.8"}) {
        EXPECT_FALSE(IsLocalClient(Ip(client))) << client;
    }
}

TEST_F(ClientLocalityTest, JustOutsideTheFixedRangesTheInterfacesDecide) {
    for (const char* client :
         {"172.15.0.1", "172.32.0.1", "192.169.0.1", "169.253.0.1", "127.1.0.1"}) {
        // The same client is asked twice, with an interface in its own /24 and then with an
        // unrelated one, so only the interface can explain the change of answer.
        Become(Machine{.interfaces = {Interface(kUp, client, "255.255.255.0")}});
        EXPECT_TRUE(IsLocalClient(Ip(client))) << client;
        Become(Machine{.interfaces = {Interface(kUp, "203.0.113.10", "255.255.255.0")}});
        EXPECT_FALSE(IsLocalClient(Ip(client))) << client;
    }
}

TEST_F(ClientLocalityTest, InterfacesFallbackAndTheirOrder) {
    const auto lan = [](uint32_t flags, const char* address = "203.0.113.10",
                        const char* netmask = "255.255.255.0") {
        return Interface(flags, address, netmask);
    };
    const std::vector<uint32_t> hostNet = {Ip("0.0.0.0"), Ip("198.51.100.7")};
    const std::vector<platform::InterfaceEntry> tooMany(22, lan(kUp));
    // The host's own /24 far down a long list of other networks.
    std::vector<uint32_t> longList;
    for (uint32_t i = 0; i < 40; ++i) longList.push_back(Ip("198.18.0.1") + (i << 16));
    longList.push_back(Ip("198.51.100.7"));
    // clang-format off
    const LocalityCase cases[] = {
        {"an up interface's subnet", {.interfaces = {lan(kUp)}}, "203.0.113.99", true},
        {"outside its subnet", {.interfaces = {lan(kUp)}}, "203.0.114.99", false},
        {"a down interface", {.interfaces = {lan(0)}}, "203.0.113.99", false},
        {"a loopback interface", {.interfaces = {lan(kUp | kLoopback)}}, "203.0.113.99", false},
        {"an interface without address", {.interfaces = {lan(kUp, "0.0.0.0", "0.0.0.0")}},
         "203.0.113.99", false},
        {"netmask 0.0.0.0 holds everyone", {.interfaces = {lan(kUp, "203.0.113.10", "0.0.0.0")}},
         "8.8.4.4", true},
        {"a later interface matches",
         {.interfaces = {lan(0), lan(kUp | kLoopback), lan(kUp, "198.18.0.1", "255.254.0.0")}},
         "198.19.200.1", true},
        {"the list decides, the host name is not asked",
         {.interfaces = {lan(kUp)}, .hostAddresses = hostNet}, "198.51.100.200", false},
        {"no list: the host address's /24", {.listAvailable = false, .hostAddresses = hostNet},
         "198.51.100.200", true},
        {"no list: another /24", {.listAvailable = false, .hostAddresses = hostNet},
         "198.51.101.1", false},
        {"no list and no lookup", {.listAvailable = false, .lookupWorks = false},
         "198.51.100.200", false},
        {"no list: the 41st host address's /24",
         {.listAvailable = false, .hostAddresses = longList}, "198.51.100.200", true},
        {"more than 21 interfaces: no list", {.interfaces = tooMany, .hostAddresses = hostNet},
         "203.0.113.99", false},
        {"21 interfaces still fit",
         {.interfaces = std::vector<platform::InterfaceEntry>(21, lan(kUp))}, "203.0.113.99",
         true},
    };
    // clang-format on
    for (const LocalityCase& c : cases) {
        SCOPED_TRACE(c.what);
        Become(c.machine);
        EXPECT_EQ(IsLocalClient(Ip(c.client)), c.local);
    }
}

// The machine's own list, in the Win32 flag encoding on every backend.
TEST_F(ClientLocalityTest, MachineListMarksLoopbackTheWin32Way) {
    const platform::Socket query = platform::SocketOpenDatagram();
    ASSERT_NE(query, platform::kInvalidSocket);
    platform::InterfaceEntry entries[21] = {};
    const int32_t count = platform::InterfaceList(query, entries, 21);
    platform::InterfaceEntry none[1] = {};
    // With room for 0 entries, a machine that has interfaces must report failure rather than a
    // shortened list.
    const int32_t noRoom = platform::InterfaceList(query, none, 0);
    // Closed before the skip below, which leaves the test early.
    platform::SocketClose(query);
    if (count < 0) GTEST_SKIP() << "this machine has more interfaces than the list holds";
    EXPECT_EQ(noRoom, count == 0 ? 0 : -1);
    bool sawLoopback = false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].address != Ip("127.0.0.1")) continue;
        sawLoopback = true;
        // Only these two bits are compared, since a real interface may carry further flags.
        EXPECT_EQ(entries[i].flags & (kUp | kLoopback), kUp | kLoopback);
        EXPECT_EQ(entries[i].netmask, Ip("255.0.0.0"));
    }
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
