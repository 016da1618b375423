// Shared test fixtures and helpers: each test process works in a temporary
// directory of its own, a started library is taken down again after the
// test, bounded waits, and recorders of the host's procedures.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/seams/engine_threads.h"
#include "mobilestream.h"
#include "platform/platform.h"

// The library's threads beside its senders, which run from InitMobileDll
// to DestroyMobileDll: the listener, openings, relay workers, lanes, the log.
inline int32_t ThreadsBesideSenders() { return platform::ActiveThreads() - SendersRunning(); }
// Those beside the lanes too, which keep their threads while their channel
// is watched: the listener, openings, relay workers, the log.
inline int32_t ThreadsBesideEngine() { return ThreadsBesideSenders() - LanesRunning(); }

// Runs the test in a fresh temporary current directory, with the POSIX
// backend's registry file inside it, a shared relay block of its own, and a
// host configuration file that gives the listener no port.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes a file below the temporary directory, making its folders.
    void WriteFile(const std::string& relative, const std::string& content);
    // Starts the library serving on a free port: another process may take
    // the port first, then another one, three times at most. Returns the
    // port it serves on, or 0 with the library taken down again.
    uint16_t ServeOnFreePort();
    std::filesystem::path dir_;

private:
    std::filesystem::path previous_;
};

// The started library's ring count, read under the pool's lock.
int32_t PoolRingCount();

// A channel's quality level, read and set under its attachLock.
int32_t Level(int32_t channel);
void SetLevel(int32_t channel, int32_t level);

// A library started with InitMobileDll for the test and destroyed after it;
// its listener finds no port to bind and has ended when the test begins.
class StartedLibraryTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Polls done() until it holds, for at most boundMs; the answer of the last
// poll.
constexpr uint32_t kWaitBoundMs = 5000;
template <typename Done>
bool WaitFor(Done done, uint32_t boundMs = kWaitBoundMs) {
    const uint64_t deadline = platform::MonotonicMs() + boundMs;
    while (!done()) {
        if (platform::MonotonicMs() >= deadline) return done();
        platform::SleepMs(2);
    }
    return true;
}

// The host's two procedures as recorders, for Mobile_SetMakeIFrameEx and
// Mobile_SetIBPSubStreamEx. They keep every call, from any thread, in the
// order of the calls, until ForgetHostCalls.
int32_t MOBILE_CALL RecordKeyFrameCall(int32_t channel, int32_t request);
int32_t MOBILE_CALL RecordSubStreamCall(int32_t channel, int32_t apply, int32_t restore,
                                        int32_t rate, int32_t value2, int32_t value3,
                                        int32_t value4);
void ForgetHostCalls();

struct KeyFrameCall {
    int32_t channel;
    int32_t request;
    bool operator==(const KeyFrameCall&) const = default;
};
// channel, apply, restore, rate, value2, value3, value4
using SubStreamCall = std::array<int32_t, 7>;
// One call of either procedure; a key-frame request's values are its channel
// and request, the rest 0.
struct RecordedHostCall {
    enum class Kind { kKeyFrame, kSubStream };
    Kind kind;
    SubStreamCall values;
};

std::vector<RecordedHostCall> RecordedHostCalls();
std::vector<KeyFrameCall> KeyFrameCalls();
int32_t KeyFrameCallsFor(int32_t channel);
std::vector<SubStreamCall> SubStreamCalls();
std::vector<SubStreamCall> SubStreamCallsFor(int32_t channel);
