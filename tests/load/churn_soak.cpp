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
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "common/flag_parser.h"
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

// What the sampling saw.
struct Samples {
    int count = 0;
    int mismatches = 0;
    uint32_t lowest = ~0u;
    uint32_t highest = 0;
    uint64_t slowestSettleMs = 0;
};

// The process's figures at the points the verdict compares.
struct Figures {
    load::ProcessFigures beforeInit, idle, after, afterDestroy;
    int idleLibraryThreads = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    const std::string complaint =
        ParseFlags(Arguments(argc, argv), 0,
                   {IntFlag("--phones", &options->phones, 1, 100000),
                    IntFlag("--channels", &options->channels, 1, 36),
                    IntFlag("--seconds", &options->seconds, 1, 1 << 20),
                    IntFlag("--sample-ms", &options->sampleMs, 1, 1 << 20)});
    if (complaint.empty()) return true;
    std::fprintf(stderr, "churn_soak: %s\n", complaint.c_str());
    return false;
}

// One sample: the phones hold still, and the server's counts must come to
// match theirs.
void Sample(const Options& options, int workers, Samples* samples) {
    pauseRequested = true;
    load::WaitFor([&] { return paused.load() == workers; }, kSettleBoundMs);
    const uint64_t held = platform::MonotonicMs();
    const bool matched =
        load::WaitFor([&] { return CountsMatch(options.channels); }, kSettleBoundMs);
    const uint64_t settle = platform::MonotonicMs() - held;
    uint32_t total = 0;
    for (int ch = 0; ch < options.channels; ++ch) total += expected[ch].load();
    ++samples->count;
    samples->lowest = std::min(samples->lowest, total);
    samples->highest = std::max(samples->highest, total);
    samples->slowestSettleMs = std::max(samples->slowestSettleMs, settle);
    if (!matched) {
        ++samples->mismatches;
        for (int ch = 0; ch < options.channels; ++ch) {
            if (load::Viewers(ch) != expected[ch].load()) {
                std::printf("sample %d: channel %d shows %u viewers, %u phones watch it\n",
                            samples->count, ch, load::Viewers(ch), expected[ch].load());
            }
        }
    }
    pauseRequested = false;
}

// The churn itself with its samples, until the run time is up; then the
// phones stop and the server's counts and threads must drain back to idle.
// Returns whether they did.
bool Churn(const Options& options, uint16_t port, const Figures& figures, Samples* samples) {
    auto endpoints = std::make_unique<load::RelayEndpoints>();
    std::vector<std::thread> hosts, threads;
    threads.emplace_back(RelayHost, endpoints.get(), options.channels);
    for (int h = 0; h < kHostThreads; ++h) {
        hosts.emplace_back(HostThread, h, kHostThreads, options.channels);
    }
    const int workers = (options.phones + kPhonesPerWorker - 1) / kPhonesPerWorker;
    for (int w = 0; w < workers; ++w) {
        const int phones = std::min(kPhonesPerWorker, options.phones - w * kPhonesPerWorker);
        threads.emplace_back(Worker, port, phones, options.channels,
                             1000u + static_cast<unsigned>(w));
    }
    const uint64_t begun = platform::MonotonicMs();
    while (platform::MonotonicMs() - begun < static_cast<uint64_t>(options.seconds) * 1000) {
        platform::SleepMs(static_cast<uint32_t>(options.sampleMs));
        Sample(options, workers, samples);
    }
    stopping = true;
    for (std::thread& thread : threads) thread.join();

    // Sessions learn that their phones left from their next frame's send.
    const bool drained = load::WaitFor(
        [&] {
            return CountsMatch(options.channels) &&
                   platform::ActiveThreads() == figures.idleLibraryThreads;
        },
        15000);
    hostStopping = true;
    for (std::thread& host : hosts) host.join();
    const uint64_t relaysAnswered = endpoints->answered();
    endpoints.reset();
    std::printf("%llu relay registrations answered\n",
                static_cast<unsigned long long>(relaysAnswered));
    return drained;
}

void PrintCounts(const Samples& samples) {
    std::printf(
        "%d samples, viewers between %u and %u, counts settled within %llu ms, %d mismatched\n",
        samples.count, samples.lowest == ~0u ? 0 : samples.lowest, samples.highest,
        static_cast<unsigned long long>(samples.slowestSettleMs), samples.mismatches);
    std::printf(
        "%llu attaches, %llu leaves, %llu logins, %llu failed attaches, %llu closed by the "
        "server\n",
        static_cast<unsigned long long>(attaches.load()),
        static_cast<unsigned long long>(leaves.load()),
        static_cast<unsigned long long>(logins.load()),
        static_cast<unsigned long long>(failedAttaches.load()),
        static_cast<unsigned long long>(serverCloses.load()));
}

bool Verdict(const Options& options, const Figures& f, const Samples& samples, bool drained,
             int32_t destroyed) {
    bool ok = destroyed == 0 && drained && samples.mismatches == 0 && samples.count > 0 &&
              samples.highest > 0 && platform::ActiveThreads() == 0 &&
              f.after.threads == f.idle.threads && f.after.descriptors == f.idle.descriptors &&
              f.afterDestroy.threads == f.beforeInit.threads &&
              f.afterDestroy.descriptors == f.beforeInit.descriptors;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own allocators answer for leaks there.
    const int64_t slack = kHeapSlackBaseKb + kHeapSlackPerPhoneKb * options.phones;
    ok = ok && f.after.heapInUseKb <= f.idle.heapInUseKb + slack &&
         f.afterDestroy.heapInUseKb <= f.beforeInit.heapInUseKb + slack;
#else
    (void)options;
#endif
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return 2;
    load::RaiseDescriptorLimit();
    if (!load::EnterScratchDirectory()) return 2;
    // A runtime that starts a helper thread of its own with the first thread
    // (ThreadSanitizer's) does so before the first figures.
    std::thread([] {}).join();
    const uint16_t port = load::FreePort();
    Figures figures;
    figures.beforeInit = load::MeasureProcess();
    if (!load::StartServing(port, options.channels)) {
        std::printf("the library did not serve on port %u\n", port);
        return 2;
    }
    figures.idleLibraryThreads = platform::ActiveThreads();
    figures.idle = load::MeasureProcess();
    Print("before init:", figures.beforeInit);
    Print("idle, serving:", figures.idle);

    Samples samples;
    const bool drained = Churn(options, port, figures, &samples);
    platform::SleepMs(200);  // the last sessions' threads leave the process
    figures.after = load::MeasureProcess();
    PrintCounts(samples);
    Print("idle again, serving:", figures.after);
    const int32_t destroyed = DestroyMobileDll();
    figures.afterDestroy = load::MeasureProcess();
    Print("after destroy:", figures.afterDestroy);
    load::LeaveScratchDirectory();

    const bool ok = Verdict(options, figures, samples, drained, destroyed);
    std::printf("%s\n", ok ? "churn and soak: OK" : "churn and soak: FAILED");
    return ok ? 0 : 1;
}
