/*
 * Gives each test a temporary current directory and a configuration file, starts and stops the
 * library around it, and keeps a log of the host procedures' calls. The directory and the
 * environment have to be in place before InitMobileDll, and the library has to be down before they
 * are taken away, so the derived fixture calls the base SetUp first and the base TearDown last.
 * The call log is shared by the whole process under one mutex, and its readers filter a copy of
 * it.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "buffering/channel_table.h"
#include "common/free_port.h"
#include "buffering/ring_pool.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "state/server_state.h"

void TempDirTest::SetUp() {
    previous_ = std::filesystem::current_path();
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name already exists, so a collision draws another
    // number and no two tests share a directory.
    do {
        dir_ = base / ("mobilestream-test-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(dir_));
    std::filesystem::current_path(dir_);
    // The POSIX registry file of this test; Windows uses the real registry.
    // putenv may keep the very buffer, so it lives as long as the process.
    static char registry[4096];
    const std::string entry = "MOBILESTREAM_REGISTRY=" + (dir_ / "registry.ini").string();
    // Strictly less, because the terminator needs a byte too: an entry of 4095 characters still
    // fits, one of 4096 does not.
    ASSERT_LT(entry.size(), sizeof(registry));
    entry.copy(registry, entry.size());
    // std::string::copy writes no terminator, and the buffer may still hold a longer path from an
    // earlier test, whose tail would otherwise stay in the value.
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
    // Leaves the directory before removing it, since Windows refuses to delete a process's current
    // directory.
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TempDirTest::WriteFile(const std::string& relative, const std::string& content) {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the \r\n in the content as written; text mode on Windows would turn it
    // into \r\r\n.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

uint16_t TempDirTest::ServeOnFreePort() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint16_t port = ::FreeServerPort();
        if (port == 0) return 0;
        WriteFile("SysConfig/SysSet.ext",
                  "[Transfers Options]\r\nMobileStreamPort=" + std::to_string(port) + "\r\n");
        if (InitMobileDll() != 0) return 0;
        // Each attempt waits up to kWaitBoundMs for state 1. If it does not come, the library is
        // destroyed before the next attempt writes another port and initializes again.
        if (WaitFor([] { return GetServerState() == 1; })) return port;
        DestroyMobileDll();
    }
    return 0;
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
    // Both fields change under one hold of attachLock, so a thread holding that lock finds them
    // equal.
    c.levelCopy.store(level);
}

int32_t PoolRingCount() {
    // The pointer is used without a null check, so call this only while the library is started.
    RingPool* pool = channelTable.ringPool.load();
    platform::LockGuard hold(&pool->lock);
    return pool->count;
}

void StartedLibraryTest::SetUp() {
    TempDirTest::SetUp();
    ASSERT_EQ(InitMobileDll(), 0);
    // The bound counts sleeps rather than clock time: 1000 sleeps of 5 ms, so the real wait can be
    // somewhat longer.
    for (int waited = 0; ThreadsBesideSenders() > 0 && waited < 5000; waited += 5) {
        platform::SleepMs(5);
    }
    ASSERT_EQ(ThreadsBesideSenders(), 0) << "the listener did not give up";
}

void StartedLibraryTest::TearDown() {
    EXPECT_EQ(DestroyMobileDll(), 0);
    TempDirTest::TearDown();
}

namespace {

std::mutex hostCallsLock;
std::vector<RecordedHostCall> hostCalls;

}  // namespace

int32_t MOBILE_CALL RecordKeyFrameCall(int32_t channel, int32_t request) {
    std::lock_guard<std::mutex> hold(hostCallsLock);
    hostCalls.push_back({RecordedHostCall::Kind::kKeyFrame, {channel, request, 0, 0, 0, 0, 0}});
    return 0;
}

int32_t MOBILE_CALL RecordSubStreamCall(int32_t channel, int32_t apply, int32_t restore,
                                        int32_t rate, int32_t value2, int32_t value3,
                                        int32_t value4) {
    std::lock_guard<std::mutex> hold(hostCallsLock);
    hostCalls.push_back({RecordedHostCall::Kind::kSubStream,
                         {channel, apply, restore, rate, value2, value3, value4}});
    return 0;
}

// The log outlives a test, so one that counts calls clears it first.
void ForgetHostCalls() {
    std::lock_guard<std::mutex> hold(hostCallsLock);
    hostCalls.clear();
}

std::vector<RecordedHostCall> RecordedHostCalls() {
    std::lock_guard<std::mutex> hold(hostCallsLock);
    // The copy is made while the lock is held, so callers can walk it while other threads go on
    // recording.
    return hostCalls;
}

std::vector<KeyFrameCall> KeyFrameCalls() {
    std::vector<KeyFrameCall> calls;
    for (const RecordedHostCall& call : RecordedHostCalls()) {
        if (call.kind == RecordedHostCall::Kind::kKeyFrame)
            calls.push_back({call.values[0], call.values[1]});
    }
    return calls;
}

int32_t KeyFrameCallsFor(int32_t channel) {
    int32_t count = 0;
    // With calls for channels 1, 2 and 1 recorded, channel 1 gives 2 and channel 3 gives 0.
    for (const KeyFrameCall& call : KeyFrameCalls()) count += call.channel == channel ? 1 : 0;
    return count;
}

std::vector<SubStreamCall> SubStreamCalls() {
    std::vector<SubStreamCall> calls;
    for (const RecordedHostCall& call : RecordedHostCalls()) {
        if (call.kind == RecordedHostCall::Kind::kSubStream) calls.push_back(call.values);
    }
    return calls;
}

std::vector<SubStreamCall> SubStreamCallsFor(int32_t channel) {
    std::vector<SubStreamCall> calls;
    for (const SubStreamCall& call : SubStreamCalls()) {
        if (call[0] == channel) calls.push_back(call);
    }
    return calls;
}
