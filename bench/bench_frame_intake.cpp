// MobilePutSubFrame of a full frame into a watched channel, beside the one
// copy of its bytes that it cannot avoid: a memcpy between two 64-byte
// aligned buffers, and the same copy into a ring's 36 slots in turn, whose
// 1.7 MB outgrow a core's cache as the real ring does. And the drop of a
// frame that nobody watches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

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

// The watched frame's target is the copy into the ring's slots in turn; the
// copy between two buffers that stay in cache is shown beside it.
BENCH_MAIN_WITH_RATIOS_AND_TIMES(
    ({{"BM_PutSubFrameWatched", {"BM_MemcpyIntoRingSlots", 1.15}},
      {"BM_PutSubFrameWatched", {"BM_Memcpy49152", 0}}}),
    ({{"BM_PutSubFrameUnwatched", 50}}))
