// Shutdown under load: DestroyMobileDll while phones watch every channel,
// relay workers wait on an endpoint that never accepts, and host threads keep
// calling MobilePutSubFrame, cycle after cycle. Each
// Destroy must return within the bound with no thread of the library left,
// every phone's connection ended, every later MobilePutSubFrame answered
// "not serving"; and InitMobileDll must serve again afterwards.
//
//   shutdown_load [--cycles 20] [--phones 200] [--channels 36] [--bound-ms 1500]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "load_support.h"

namespace {

constexpr int kHostThreads = 4;
constexpr uint32_t kFrameBytes = 4000;
constexpr uint32_t kWaitMs = 15000;

std::atomic<bool> hostStopping{false};
std::atomic<bool> hostHolding{false};
// Odd while the library serves, even from the return of a Destroy on.
std::atomic<uint32_t> phase{0};
std::atomic<uint64_t> putCalls{0}, wrongAnswers{0};

// Pushes frames on its channels without pause. Once Destroy has returned,
// every call must answer that the library does not serve.
void HostThread(int first, int channels) {
    std::vector<uint8_t> frame(kFrameBytes, 0x5A);
    for (uint32_t n = 0; !hostStopping.load(); ++n) {
        for (int ch = first; ch < channels && !hostHolding.load(); ch += kHostThreads) {
            const uint32_t before = phase.load();
            const int32_t result = MobilePutSubFrame(
                ch, frame.data(), kFrameBytes, n % 10 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
            ++putCalls;
            if (before % 2 == 0 && phase.load() == before && result != MOBILE_PUT_NOT_SERVING) {
                ++wrongAnswers;
            }
        }
        platform::SleepMs(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 20, phones = 200, channels = 36;
    uint32_t boundMs = 1500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--cycles") == 0) cycles = value;
        if (std::strcmp(argv[i], "--phones") == 0) phones = value;
        if (std::strcmp(argv[i], "--channels") == 0) channels = std::clamp(value, 1, 36);
        if (std::strcmp(argv[i], "--bound-ms") == 0) boundMs = static_cast<uint32_t>(value);
    }
    load::RaiseDescriptorLimit();
    if (!load::EnterScratchDirectory()) return 2;
    const uint16_t port = load::FreePort();
    std::vector<std::thread> hosts;
    // The host's channel count comes first; its threads call from before the
    // first cycle to after the last one.
    SetChannelCount(channels);
    for (int h = 0; h < kHostThreads; ++h) hosts.emplace_back(HostThread, h, channels);

    bool ok = true;
    std::vector<uint64_t> times;
    for (int cycle = 1; cycle <= cycles && ok; ++cycle) {
        ++phase;
        // The host holds its frames while the phones attach one by one: the
        // first would fill their buffers before anybody reads them.
        hostHolding = true;
        if (!load::StartServing(port, channels)) {
            std::printf("cycle %d: InitMobileDll did not serve again\n", cycle);
            ok = false;
            break;
        }
        std::vector<std::unique_ptr<load::DrainingPhone>> viewers;
        for (int i = 0; i < phones; ++i) {
            auto phone = std::make_unique<load::DrainingPhone>();
            if (phone->Attach(port, i % channels, i % 2 == 1)) viewers.push_back(std::move(phone));
        }
        // The phones read all along, also while the library goes down.
        std::atomic<bool> phonesStop{false};
        std::atomic<int> ended{0};
        std::thread reader([&] {
            std::vector<bool> done(viewers.size(), false);
            while (!phonesStop.load()) {
                for (size_t i = 0; i < viewers.size(); ++i) {
                    if (!done[i] && !viewers[i]->Drain()) {
                        done[i] = true;
                        ++ended;
                    }
                }
                platform::SleepMs(2);
            }
        });
        auto total = [&] {
            uint32_t sum = 0;
            for (int ch = 0; ch < channels; ++ch) sum += load::Viewers(ch);
            return sum;
        };
        const bool allWatch = load::WaitFor([&] { return total() == static_cast<uint32_t>(phones); }, kWaitMs);
        hostHolding = false;
        // Relay requests while the frames flow; their workers are still
        // connected to the silent endpoint, or on their way, at the Destroy.
        load::RelayEndpoints endpoints;
        for (int n = 0; n < 12; ++n) {
            endpoints.Request(n % 4 == 3 ? 0 : 1, n % channels);
            platform::SleepMs(25);
        }
        const uint64_t begun = platform::MonotonicMs();
        const int32_t result = DestroyMobileDll();
        const uint64_t took = platform::MonotonicMs() - begun;
        const int32_t left = platform::ActiveThreads();
        ++phase;
        times.push_back(took);
        const bool allEnded = load::WaitFor([&] { return ended.load() == static_cast<int>(viewers.size()); }, kWaitMs);
        phonesStop = true;
        reader.join();
        std::printf("cycle %2d: %zu of %d phones watching%s, DestroyMobileDll %llu ms, %d threads left, "
                    "%d connections ended\n",
                    cycle, viewers.size(), phones, allWatch ? "" : " (not all counted)",
                    static_cast<unsigned long long>(took), left, ended.load());
        ok = result == 0 && left == 0 && took <= boundMs && allWatch && allEnded &&
             viewers.size() == static_cast<size_t>(phones);
    }
    platform::SleepMs(50);
    hostStopping = true;
    for (std::thread& host : hosts) host.join();
    load::LeaveScratchDirectory();

    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        std::printf("DestroyMobileDll over %zu cycles: min %llu ms, median %llu ms, max %llu ms\n",
                    times.size(), static_cast<unsigned long long>(times.front()),
                    static_cast<unsigned long long>(times[times.size() / 2]),
                    static_cast<unsigned long long>(times.back()));
    }
    std::printf("%llu MobilePutSubFrame calls, %llu answered otherwise than \"not serving\" after a "
                "Destroy\n",
                static_cast<unsigned long long>(putCalls.load()),
                static_cast<unsigned long long>(wrongAnswers.load()));
    ok = ok && wrongAnswers.load() == 0;
    std::printf("%s\n", ok ? "shutdown under load: OK" : "shutdown under load: FAILED");
    return ok ? 0 : 1;
}
