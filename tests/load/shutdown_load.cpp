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
#include <string>
#include <thread>
#include <vector>

#include "common/flag_parser.h"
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

struct Options {
    int cycles = 20;
    int phones = 200;
    int channels = 36;
    int boundMs = 1500;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    const std::string complaint =
        ParseFlags(Arguments(argc, argv), 0,
                   {IntFlag("--cycles", &options->cycles, 1, 1 << 20),
                    IntFlag("--phones", &options->phones, 1, 100000),
                    IntFlag("--channels", &options->channels, 1, 36),
                    IntFlag("--bound-ms", &options->boundMs, 1, 1 << 30)});
    if (complaint.empty()) return true;
    std::fprintf(stderr, "shutdown_load: %s\n", complaint.c_str());
    return false;
}

constexpr uint64_t kNoDestroy = ~uint64_t{0};

// One cycle: the library serves, the phones attach and read, relay requests
// flow, and DestroyMobileDll must return within the bound with no thread
// left and every connection ended. *took is the Destroy's time, left alone
// when the library did not serve.
bool Cycle(const Options& options, uint16_t port, int cycle, uint64_t* took) {
    const int phones = options.phones, channels = options.channels;
    ++phase;
    // The host holds its frames while the phones attach one by one: the
    // first would fill their buffers before anybody reads them.
    hostHolding = true;
    if (!load::StartServing(port, channels)) {
        std::printf("cycle %d: InitMobileDll did not serve again\n", cycle);
        return false;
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
    const bool allWatch =
        load::WaitFor([&] { return total() == static_cast<uint32_t>(phones); }, kWaitMs);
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
    *took = platform::MonotonicMs() - begun;
    const int32_t left = platform::ActiveThreads();
    ++phase;
    const bool allEnded = load::WaitFor(
        [&] { return ended.load() == static_cast<int>(viewers.size()); }, kWaitMs);
    phonesStop = true;
    reader.join();
    std::printf("cycle %2d: %zu of %d phones watching%s, DestroyMobileDll %llu ms, %d threads "
                "left, %d connections ended\n",
                cycle, viewers.size(), phones, allWatch ? "" : " (not all counted)",
                static_cast<unsigned long long>(*took), left, ended.load());
    return result == 0 && left == 0 && *took <= static_cast<uint64_t>(options.boundMs) &&
           allWatch && allEnded && viewers.size() == static_cast<size_t>(phones);
}

void PrintTimes(std::vector<uint64_t> times) {
    std::sort(times.begin(), times.end());
    if (times.empty()) return;
    std::printf("DestroyMobileDll over %zu cycles: min %llu ms, median %llu ms, max %llu ms\n",
                times.size(), static_cast<unsigned long long>(times.front()),
                static_cast<unsigned long long>(times[times.size() / 2]),
                static_cast<unsigned long long>(times.back()));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return 2;
    load::RaiseDescriptorLimit();
    if (!load::EnterScratchDirectory()) return 2;
    const uint16_t port = load::FreePort();
    std::vector<std::thread> hosts;
    // The host's channel count comes first; its threads call from before the
    // first cycle to after the last one.
    SetChannelCount(options.channels);
    for (int h = 0; h < kHostThreads; ++h) hosts.emplace_back(HostThread, h, options.channels);

    bool ok = true;
    std::vector<uint64_t> times;
    for (int cycle = 1; cycle <= options.cycles && ok; ++cycle) {
        uint64_t took = kNoDestroy;
        ok = Cycle(options, port, cycle, &took);
        if (took != kNoDestroy) times.push_back(took);
    }
    platform::SleepMs(50);
    hostStopping = true;
    for (std::thread& host : hosts) host.join();
    load::LeaveScratchDirectory();

    PrintTimes(times);
    std::printf("%llu MobilePutSubFrame calls, %llu answered otherwise than \"not serving\" after a "
                "Destroy\n",
                static_cast<unsigned long long>(putCalls.load()),
                static_cast<unsigned long long>(wrongAnswers.load()));
    ok = ok && wrongAnswers.load() == 0;
    std::printf("%s\n", ok ? "shutdown under load: OK" : "shutdown under load: FAILED");
    return ok ? 0 : 1;
}
