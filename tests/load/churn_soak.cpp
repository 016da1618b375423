// Churn and soak: phones attach to and leave channels at random while the
// host pushes frames on every channel, phones log in now and then, and the
// host sends relay requests to endpoints that accept, never accept or
// refuse. At
// every sample the phones hold still and the server's viewer counts
// (Mobile_GetMobileConnect) must come to match them; at the end threads,
// descriptors and memory are back to their idle figures.
//
//   churn_soak [--phones 500] [--channels 36] [--seconds 60] [--sample-ms 2000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "load_support.h"

namespace {

struct Options {
    int phones = 500;
    int channels = 36;
    int seconds = 60;
    int sampleMs = 2000;
};

constexpr int kPhonesPerWorker = 20;
constexpr int kHostThreads = 4;
constexpr uint32_t kFrameBytes = 1500;
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kSettleBoundMs = 5000;
// The C++ runtime keeps some bookkeeping of every thread it ever ran: it
// grows with the peak of phones, never with the run's length.
constexpr int64_t kHeapSlackBaseKb = 256;
constexpr int64_t kHeapSlackPerPhoneKb = 1;

std::atomic<bool> stopping{false};
std::atomic<bool> hostStopping{false};
std::atomic<bool> pauseRequested{false};
std::atomic<int> paused{0};
std::atomic<uint32_t> expected[36];
std::atomic<uint64_t> attaches{0}, leaves{0}, logins{0}, failedAttaches{0}, serverCloses{0};

void HostThread(int first, int step, int channels) {
    std::vector<uint8_t> frame(kFrameBytes);
    for (uint32_t i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(i);
    for (uint32_t n = 0; !hostStopping.load(); ++n) {
        for (int ch = first; ch < channels; ch += step) {
            MobilePutSubFrame(ch, frame.data(), kFrameBytes,
                              n % 10 == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
        }
        platform::SleepMs(kFramePeriodMs);
    }
}

// Ten relay requests a second, to each kind of endpoint in turn.
void RelayHost(load::RelayEndpoints* endpoints, int channels) {
    for (int n = 0; !stopping.load(); ++n) {
        endpoints->Request(n % 3, n % channels);
        platform::SleepMs(100);
    }
}

void Worker(uint16_t port, int phones, int channels, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<load::DrainingPhone>> own;
    for (int i = 0; i < phones; ++i) own.push_back(std::make_unique<load::DrainingPhone>());
    bool holding = false;
    while (!stopping.load()) {
        if (pauseRequested.load()) {
            if (!holding) {
                holding = true;
                ++paused;
            }
        } else if (holding) {
            holding = false;
            --paused;
        }
        for (auto& phone : own) {
            if (phone->attached() && !phone->Drain()) {
                // The server ended a connection that its phone kept.
                expected[phone->channel()]--;
                phone->Leave();
                ++serverCloses;
            }
            if (holding) continue;
            // Per pass of about 2 ms: a watching phone leaves one time in 400,
            // an idle one attaches (or logs in) three times in 400, so that
            // about three in four watch at any time.
            const unsigned roll = random() % 400;
            if (phone->attached()) {
                if (roll != 0) continue;
                const int channel = phone->channel();
                phone->Leave();
                expected[channel]--;
                ++leaves;
            } else if (roll < 3) {
                const int channel = static_cast<int>(random() % channels);
                if (roll == 2 && random() % 8 == 0) {
                    if (load::DrainingPhone::LogIn(port)) ++logins;
                } else if (phone->Attach(port, channel, random() % 2 == 0)) {
                    expected[channel]++;
                    ++attaches;
                } else {
                    ++failedAttaches;
                }
            }
        }
        platform::SleepMs(holding ? 1 : 2);
    }
    for (auto& phone : own) {
        if (phone->attached()) expected[phone->channel()]--;
        phone->Leave();
    }
    if (holding) --paused;
}

bool CountsMatch(int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        if (load::Viewers(ch) != expected[ch].load()) return false;
    }
    return true;
}

void Print(const char* label, const load::ProcessFigures& f) {
    std::printf("%-22s library threads %d, process threads %lld, descriptors %lld, "
                "resident %lld KiB, heap in use %lld KiB\n",
                label, f.libraryThreads, static_cast<long long>(f.threads),
                static_cast<long long>(f.descriptors), static_cast<long long>(f.residentKb),
                static_cast<long long>(f.heapInUseKb));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--phones") == 0) options.phones = value;
        if (std::strcmp(argv[i], "--channels") == 0) options.channels = std::clamp(value, 1, 36);
        if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = value;
        if (std::strcmp(argv[i], "--sample-ms") == 0) options.sampleMs = value;
    }
    load::RaiseDescriptorLimit();
    if (!load::EnterScratchDirectory()) return 2;
    // A runtime that starts a helper thread of its own with the first thread
    // (ThreadSanitizer's) does so before the first figures.
    std::thread([] {}).join();
    const uint16_t port = load::FreePort();
    const load::ProcessFigures beforeInit = load::MeasureProcess();
    if (!load::StartServing(port, options.channels)) {
        std::printf("the library did not serve on port %u\n", port);
        return 2;
    }
    const int idleLibraryThreads = platform::ActiveThreads();
    const load::ProcessFigures idle = load::MeasureProcess();
    Print("before init:", beforeInit);
    Print("idle, serving:", idle);

    auto endpoints = std::make_unique<load::RelayEndpoints>();
    std::vector<std::thread> hosts, threads;
    threads.emplace_back(RelayHost, endpoints.get(), options.channels);
    for (int h = 0; h < kHostThreads; ++h) hosts.emplace_back(HostThread, h, kHostThreads, options.channels);
    const int workers = (options.phones + kPhonesPerWorker - 1) / kPhonesPerWorker;
    for (int w = 0; w < workers; ++w) {
        const int phones = std::min(kPhonesPerWorker, options.phones - w * kPhonesPerWorker);
        threads.emplace_back(Worker, port, phones, options.channels, 1000u + static_cast<unsigned>(w));
    }

    int samples = 0, mismatches = 0;
    uint32_t lowest = ~0u, highest = 0;
    uint64_t slowestSettle = 0;
    const uint64_t begun = platform::MonotonicMs();
    while (platform::MonotonicMs() - begun < static_cast<uint64_t>(options.seconds) * 1000) {
        platform::SleepMs(static_cast<uint32_t>(options.sampleMs));
        pauseRequested = true;
        load::WaitFor([&] { return paused.load() == workers; }, kSettleBoundMs);
        const uint64_t held = platform::MonotonicMs();
        const bool matched = load::WaitFor([&] { return CountsMatch(options.channels); }, kSettleBoundMs);
        const uint64_t settle = platform::MonotonicMs() - held;
        uint32_t total = 0;
        for (int ch = 0; ch < options.channels; ++ch) total += expected[ch].load();
        ++samples;
        lowest = std::min(lowest, total);
        highest = std::max(highest, total);
        slowestSettle = std::max(slowestSettle, settle);
        if (!matched) {
            ++mismatches;
            for (int ch = 0; ch < options.channels; ++ch) {
                if (load::Viewers(ch) != expected[ch].load()) {
                    std::printf("sample %d: channel %d shows %u viewers, %u phones watch it\n", samples,
                                ch, load::Viewers(ch), expected[ch].load());
                }
            }
        }
        pauseRequested = false;
    }
    stopping = true;
    for (std::thread& thread : threads) thread.join();

    // Sessions learn that their phones left from their next frame's send.
    const bool drained = load::WaitFor(
        [&] { return CountsMatch(options.channels) && platform::ActiveThreads() == idleLibraryThreads; },
        15000);
    hostStopping = true;
    for (std::thread& host : hosts) host.join();
    const uint64_t relaysAnswered = endpoints->answered();
    endpoints.reset();
    platform::SleepMs(200);  // the last sessions' threads leave the process
    const load::ProcessFigures after = load::MeasureProcess();
    std::printf("%d samples, viewers between %u and %u, counts settled within %llu ms, %d mismatched\n",
                samples, lowest == ~0u ? 0 : lowest, highest,
                static_cast<unsigned long long>(slowestSettle), mismatches);
    std::printf("%llu relay registrations answered\n", static_cast<unsigned long long>(relaysAnswered));
    std::printf("%llu attaches, %llu leaves, %llu logins, %llu failed attaches, %llu closed by the server\n",
                static_cast<unsigned long long>(attaches.load()),
                static_cast<unsigned long long>(leaves.load()),
                static_cast<unsigned long long>(logins.load()),
                static_cast<unsigned long long>(failedAttaches.load()),
                static_cast<unsigned long long>(serverCloses.load()));
    Print("idle again, serving:", after);
    const int32_t destroyed = DestroyMobileDll();
    const load::ProcessFigures afterDestroy = load::MeasureProcess();
    Print("after destroy:", afterDestroy);
    load::LeaveScratchDirectory();

    bool ok = destroyed == 0 && drained && mismatches == 0 && samples > 0 && highest > 0 &&
              platform::ActiveThreads() == 0 && after.threads == idle.threads &&
              after.descriptors == idle.descriptors && afterDestroy.threads == beforeInit.threads &&
              afterDestroy.descriptors == beforeInit.descriptors;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own allocators answer for leaks there.
    const int64_t slack = kHeapSlackBaseKb + kHeapSlackPerPhoneKb * options.phones;
    ok = ok && after.heapInUseKb <= idle.heapInUseKb + slack &&
         afterDestroy.heapInUseKb <= beforeInit.heapInUseKb + slack;
#endif
    std::printf("%s\n", ok ? "churn and soak: OK" : "churn and soak: FAILED");
    return ok ? 0 : 1;
}
