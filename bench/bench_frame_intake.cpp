// MobilePutSubFrame of a full frame into a watched channel, beside the one
// copy of its bytes that it cannot avoid: a memcpy between two 64-byte
// aligned buffers, and the same copy into a ring's 36 slots in turn, whose
// 1.7 MB outgrow a core's cache as the real ring does. And the drop of a
// frame that nobody watches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench_ratio.h"
#include "buffering/frame_intake.h"
#include "buffering/ring_pool.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"

namespace {

struct alignas(64) HostBuffer {
    uint8_t bytes[kFramePayloadSize];
};

// A started library that serves, with one viewer on channel 0. Made once for
// the whole run: benchmarks are entered many times, and DestroyMobileDll
// pauses a second.
struct IntakeFixture {
    IntakeFixture() {
        InitMobileDll();
        SetChannelCount(4);
        serverState.serverRunning = 1;
        platform::LockGuard hold(&ChannelAt(0).attachLock);
        FrameRing* ring = AcquireRing(channelTable.ringPool.load());
        ChannelAt(0).ring = ring;
        SetChannelViewers(ChannelAt(0), ring, 1);
        std::memset(host->bytes, 0x42, sizeof(host->bytes));
    }
    std::unique_ptr<HostBuffer> host = std::make_unique<HostBuffer>();
};

IntakeFixture& Fixture() {
    static IntakeFixture fixture;
    return fixture;
}

void BM_Memcpy49152(benchmark::State& state) {
    auto from = std::make_unique<HostBuffer>();
    auto to = std::make_unique<HostBuffer>();
    std::memset(from->bytes, 0x42, sizeof(from->bytes));
    for (auto _ : state) {
        std::memcpy(to->bytes, from->bytes, kFramePayloadSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_Memcpy49152);

void BM_MemcpyIntoRingSlots(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    FrameRing ring{};
    AllocSlots(&ring, kRingSlots);
    uint32_t slot = 0;
    for (auto _ : state) {
        std::memcpy(ring.slots[slot].payload + kFrameHeaderSize, f.host->bytes, kMaxFrameData);
        benchmark::ClobberMemory();
        slot = (slot + 1) % kRingSlots;
    }
    FreeSlots(&ring);
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_MemcpyIntoRingSlots);

void BM_PutSubFrameWatched(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MobilePutSubFrame(0, f.host->bytes, kMaxFrameData, MOBILE_FRAME_DELTA));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_PutSubFrameWatched);

// Host calls come 40 ms apart per channel, and the sender sleeps between
// frames, so the paced cases below pause 50 us between timed calls: the
// copy into the ring's slots so paced is their baseline.
constexpr auto kPause = std::chrono::microseconds(50);

void BM_MemcpyIntoRingSlotsPaced(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    FrameRing ring{};
    AllocSlots(&ring, kRingSlots);
    uint32_t slot = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(ring.slots[slot].payload + kFrameHeaderSize, f.host->bytes, kMaxFrameData);
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        slot = (slot + 1) % kRingSlots;
        std::this_thread::sleep_for(kPause);
    }
    FreeSlots(&ring);
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_MemcpyIntoRingSlotsPaced)->UseManualTime();

// The paced cases' one timed call: a watched frame into channel 0.
void TimedPut(benchmark::State& state, IntakeFixture& f) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        MobilePutSubFrame(0, f.host->bytes, kMaxFrameData, MOBILE_FRAME_DELTA));
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

// A thread in place of channel 0's sender, on a poller of its own that the
// intake wakes: after each wait it runs afterWait, which may hold it busy
// until the benchmark ends (done).
class StandInSender {
public:
    template <typename AfterWait>
    explicit StandInSender(AfterWait afterWait)
        : thread_([this, afterWait] {
              platform::PollEvent events[4];
              while (!done_.load()) {
                  platform::PollerWait(poller_, events, 4, 100);
                  afterWait(done_);
              }
          }) {
        channelTable.storedWakes[0].store(poller_);
        ChannelAt(0).wakeSenders.store(1);
    }
    ~StandInSender() {
        ChannelAt(0).wakeSenders.store(0);
        channelTable.storedWakes[0].store(platform::kInvalidPoller);
        done_.store(true);
        platform::PollerWake(poller_);
        thread_.join();
        platform::PollerClose(poller_);
    }

private:
    const platform::Poller poller_ = platform::PollerOpen();
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Paced, with no sender to wake.
void BM_PutSubFramePaced(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    for (auto _ : state) {
        TimedPut(state, f);
        std::this_thread::sleep_for(kPause);
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_PutSubFramePaced)->UseManualTime();

// Paced, while the channel's sender sleeps on its poller as it does between
// frames: each call wakes it. Between calls the sender takes the wake and
// goes back to sleep.
void BM_PutSubFrameWakesSender(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    Channel& channel = ChannelAt(0);
    std::atomic<uint32_t> seen{channel.framesStored.load()};
    StandInSender sender([&](const std::atomic<bool>&) { seen.store(channel.framesStored.load()); });
    for (auto _ : state) {
        const uint32_t stored = channel.framesStored.load();
        TimedPut(state, f);
        while (seen.load() == stored) std::this_thread::yield();
        std::this_thread::sleep_for(kPause);
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_PutSubFrameWakesSender)->UseManualTime();

// Paced, while the channel's sender is busy between waits, as under load:
// the wake is only noted, and the sender's next wait returns at once.
void BM_PutSubFrameFindsSenderBusy(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    std::atomic<uint64_t> rounds{0};  // each one: back from a wait, busy
    std::atomic<bool> backToWait{false};
    StandInSender sender([&](const std::atomic<bool>& done) {
        rounds.fetch_add(1);
        while (!backToWait.exchange(false) && !done.load()) std::this_thread::yield();
    });
    uint64_t taken = 0;
    for (auto _ : state) {
        while (rounds.load() == taken) std::this_thread::yield();
        taken = rounds.load();
        TimedPut(state, f);
        backToWait.store(true);
        std::this_thread::sleep_for(kPause);
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_PutSubFrameFindsSenderBusy)->UseManualTime();

// What any wake of a sleeping thread costs the waker here, with no poller:
// a bare notify of an atomic the other thread waits on (a futex on Linux),
// paced and timed alike.
void BM_NotifyWakesSleepingThread(benchmark::State& state) {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> seen{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        uint32_t last = 0;
        while (!done.load()) {
            word.wait(last);
            last = word.load();
            seen.store(last);
        }
    });
    for (auto _ : state) {
        const uint32_t next = word.load() + 1;
        const auto start = std::chrono::steady_clock::now();
        word.store(next);
        word.notify_one();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        while (seen.load() != next) std::this_thread::yield();
        std::this_thread::sleep_for(kPause);
    }
    done.store(true);
    word.fetch_add(1);
    word.notify_one();
    sleeper.join();
}
BENCHMARK(BM_NotifyWakesSleepingThread)->UseManualTime();

void BM_PutSubFrameUnwatched(benchmark::State& state) {
    IntakeFixture& f = Fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MobilePutSubFrame(1, f.host->bytes, kMaxFrameData, MOBILE_FRAME_DELTA));
        benchmark::ClobberMemory();
    }
    state.SetLabel("target under 50 ns");
}
BENCHMARK(BM_PutSubFrameUnwatched);

}  // namespace

// The watched frame's target, its sender's wake included, is the copy into
// the ring's slots in turn, both paced as the host calls; shown beside it:
// the paced frame whose sender is busy, the one with no sender to wake, and
// back to back, the frame with
// no sender against the copy into the slots and between two buffers that
// stay in cache.
BENCH_MAIN_WITH_RATIOS_AND_TIMES(
    ({{"BM_PutSubFrameWakesSender", {"BM_MemcpyIntoRingSlotsPaced", 1.15}},
      {"BM_PutSubFrameFindsSenderBusy", {"BM_MemcpyIntoRingSlotsPaced", 0}},
      {"BM_PutSubFramePaced", {"BM_MemcpyIntoRingSlotsPaced", 0}},
      {"BM_PutSubFrameWatched", {"BM_MemcpyIntoRingSlots", 0}},
      {"BM_PutSubFrameWatched", {"BM_Memcpy49152", 0}}}),
    ({{"BM_PutSubFrameUnwatched", 50}, {"BM_NotifyWakesSleepingThread", 0}}))
