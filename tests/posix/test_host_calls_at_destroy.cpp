// A host thread held inside MobileVerify while another calls
// DestroyMobileDll: Destroy deletes the verify lock only after the call has
// left. The user file is a FIFO, so the check waits for its record until
// the test writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "mobilestream.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

class HostCallsAtDestroyTest : public TempDirTest {};

TEST_F(HostCallsAtDestroyTest, DestroyWaitsForAVerifyInsideTheLibrary) {
    SetChannelCount(4);
    ASSERT_EQ(InitMobileDll(), 0);
    std::filesystem::create_directories(dir_ / "User");
    const std::string fifo = (dir_ / "User" / "User.she").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<uint64_t> verified{0};
    std::atomic<int32_t> verdict{-1};
    std::thread host([&] {
        verdict = MobileVerify("alice", 5, "pw-a", 4);
        verified = platform::MonotonicMs();
    });
    // The writer's end opens once the check has the file open; the check
    // then waits for the record.
    int writer = -1;
    for (int i = 0; i < 500 && writer < 0; ++i) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) platform::SleepMs(10);
    }
    ASSERT_GE(writer, 0);
    std::atomic<uint64_t> destroyed{0};
    std::thread stopper([&] {
        EXPECT_EQ(DestroyMobileDll(), 0);
        destroyed = platform::MonotonicMs();
    });
    platform::SleepMs(1500);  // past Destroy's pause
    EXPECT_EQ(destroyed.load(), 0u) << "Destroy did not wait for the host's call";

    std::string record(112, '\0');
    record.replace(0, 5, "alice");
    record.replace(32, 4, "pw-a");
    EXPECT_EQ(write(writer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(writer);
    host.join();
    stopper.join();
    EXPECT_EQ(verdict.load(), 4 * 100 + 2);
    EXPECT_NE(destroyed.load(), 0u);
    EXPECT_LE(verified.load(), destroyed.load());
}

}  // namespace
