// The shared library as a host loads it: dlopen, serve a phone, Destroy and
// dlclose at once, round after round. A thread of the library may still run
// its last instructions when Destroy returns, so the code must stay mapped
// after the host's dlclose; and every later round starts afresh from the
// state the last one left.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mobilestream.h"
#include "test_support.h"

namespace {

// The host's view of the library: every export it uses, found by name.
struct Exports {
    decltype(&InitMobileDll) init = nullptr;
    decltype(&DestroyMobileDll) destroy = nullptr;
    decltype(&SetChannelCount) setChannelCount = nullptr;
    decltype(&GetServerState) serverState = nullptr;
    decltype(&MobilePutSubFrame) putSubFrame = nullptr;

    bool Find(void* library) {
        init = reinterpret_cast<decltype(init)>(dlsym(library, "InitMobileDll"));
        destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "DestroyMobileDll"));
        setChannelCount =
            reinterpret_cast<decltype(setChannelCount)>(dlsym(library, "SetChannelCount"));
        serverState = reinterpret_cast<decltype(serverState)>(dlsym(library, "GetServerState"));
        putSubFrame = reinterpret_cast<decltype(putSubFrame)>(dlsym(library, "MobilePutSubFrame"));
        return init && destroy && setChannelCount && serverState && putSubFrame;
    }
};

class LibraryUnloadTest : public TempDirTest {};

TEST_F(LibraryUnloadTest, DestroyThenDlcloseRoundAfterRound) {
    const uint16_t port = loopback::FreeServerPort();
    ASSERT_NE(port, 0);
    WriteFile("SysConfig/SysSet.ext",
              "[Transfers Options]\r\nMobileStreamPort=" + std::to_string(port) + "\r\n");
    const std::vector<uint8_t> picture(1200, 0x5A);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(MS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        Exports host;
        ASSERT_TRUE(host.Find(library));
        host.setChannelCount(2);
        ASSERT_EQ(host.init(), 0);
        for (int waited = 0; host.serverState() != 1 && waited < 5000; waited += 5) {
            platform::SleepMs(5);
        }
        ASSERT_EQ(host.serverState(), 1);

        loopback::Phone phone(loopback::ConnectFrom("127.1.0.1", port), true);
        ASSERT_NE(phone.socket(), platform::kInvalidSocket);
        uint8_t reply[kOpenReplySize] = {};
        ASSERT_TRUE(phone.SendOpen(1) && phone.ReceiveOpenReply(reply) && phone.SendStart());
        std::atomic<bool> received{false};
        std::thread encoder([&] {
            for (int i = 0; i < 300 && !received.load(); ++i) {
                host.putSubFrame(1, picture.data(), static_cast<uint32_t>(picture.size()), 0);
                platform::SleepMs(10);
            }
        });
        EXPECT_EQ(phone.ReceiveFrame(), loopback::Received::kFrame);
        received = true;
        encoder.join();

        // The phone still watches.
        EXPECT_EQ(host.destroy(), 0);
        EXPECT_EQ(dlclose(library), 0);
        void* still = dlopen(MS_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(still, nullptr) << "the library's code was unmapped";
        if (still != nullptr) dlclose(still);
        EXPECT_TRUE(phone.WaitClosed());
    }
}

}  // namespace
