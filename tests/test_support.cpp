#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include "buffering/ring_pool.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "platform/platform.h"
#include "platform/test_seams.h"

void TempDirTest::SetUp() {
    previous_ = std::filesystem::current_path();
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    do {
        dir_ = base / ("mobilestream-test-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(dir_));
    std::filesystem::current_path(dir_);
    // The POSIX registry file of this test; Windows uses the real registry.
    // putenv may keep the very buffer, so it lives as long as the process.
    static char registry[4096];
    const std::string entry = "MOBILESTREAM_REGISTRY=" + (dir_ / "registry.ini").string();
    ASSERT_LT(entry.size(), sizeof(registry));
    entry.copy(registry, entry.size());
    registry[entry.size()] = '\0';
    putenv(registry);
    // The POSIX shared relay block of this process; the library maps it at
    // its first use, so the first test's name holds for the process.
    static char block[256];
    if (block[0] == '\0') {
        const std::string name = "MOBILESTREAM_SHARED_BLOCK=/" + dir_.filename().string();
        ASSERT_LT(name.size(), sizeof(block));
        name.copy(block, name.size());
        putenv(block);
    }
    // A port whose low 16 bits are 0: a library that the test starts gives up
    // listening at once, so the test alone decides serverRunning and no port
    // opens unless the test writes one.
    WriteFile("SysConfig/SysSet.ext", "[Transfers Options]\r\nMobileStreamPort=65536\r\n");
}

void TempDirTest::TearDown() {
    platform::SharedRelayDiscard();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TempDirTest::WriteFile(const std::string& relative, const std::string& content) {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

int32_t Level(int32_t channel) {
    Channel& c = ChannelAt(channel);
    platform::LockGuard hold(&c.attachLock);
    return c.profileIndex;
}

void SetLevel(int32_t channel, int32_t level) {
    Channel& c = ChannelAt(channel);
    platform::LockGuard hold(&c.attachLock);
    c.profileIndex = level;
}

int32_t PoolRingCount() {
    RingPool* pool = channelTable.ringPool.load();
    platform::LockGuard hold(&pool->lock);
    return pool->count;
}

void StartedLibraryTest::SetUp() {
    TempDirTest::SetUp();
    ASSERT_EQ(InitMobileDll(), 0);
    for (int waited = 0; platform::ActiveThreads() > 0 && waited < 5000; waited += 5) {
        platform::SleepMs(5);
    }
    ASSERT_EQ(platform::ActiveThreads(), 0) << "the listener did not give up";
}

void StartedLibraryTest::TearDown() {
    EXPECT_EQ(DestroyMobileDll(), 0);
    TempDirTest::TearDown();
}
