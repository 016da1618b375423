// WriteFrame and ReadFrame of a full 49152-byte frame, beside the plain
// memcpy of the same bytes between 64-byte aligned buffers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench_ratio.h"
#include "buffering/channel_table.h"
#include "buffering/frame_ring.h"
#include "buffering/seams/frame_copies.h"
#include "state/server_state.h"

namespace {

struct RingFixture {
    RingFixture() {
        platform::LockInit(&ChannelAt(0).attachLock);
        AllocSlots(&ring, kRingSlots);
        record->type = 1;
        record->length = kFramePayloadSize;
        std::memset(record->payload, 0x42, kFramePayloadSize);
    }
    ~RingFixture() {
        FreeSlots(&ring);
        platform::LockDelete(&ChannelAt(0).attachLock);
    }
    FrameRing ring{};
    std::unique_ptr<FrameSlot> record = std::make_unique<FrameSlot>();
    std::unique_ptr<FrameSlot> out = std::make_unique<FrameSlot>();
};

void BM_Memcpy49152(benchmark::State& state) {
    RingFixture f;
    for (auto _ : state) {
        std::memcpy(f.out->payload, f.record->payload, kFramePayloadSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_Memcpy49152);

void BM_WriteFrame(benchmark::State& state) {
    RingFixture f;
    // The writer's lock, held as the intake holds it, outside the timing.
    platform::LockGuard writer(&ChannelAt(0).attachLock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteFrame(ChannelAt(0), &f.ring, f.record.get()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_WriteFrame);

// The sequence of the frame in slot at.
uint32_t SequenceAt(FrameRing* ring, int32_t at) {
    platform::LockGuard hold(&ring->frameLock);
    return ring->slots[at].sequence;
}

void BM_ReadFrame(benchmark::State& state) {
    RingFixture f;
    {
        platform::LockGuard writer(&ChannelAt(0).attachLock);
        for (uint32_t i = 0; i < kRingSlots; ++i) WriteFrame(ChannelAt(0), &f.ring, f.record.get());
    }
    // Sequential reads round the ring, as a viewer that keeps up does.
    int32_t position = static_cast<int32_t>(f.ring.readIndex.load());
    uint32_t wanted = SequenceAt(&f.ring, position) - 1;
    for (auto _ : state) {
        uint32_t slot = 0;
        if (ReadFrame(&f.ring, f.out.get(), wanted, &position, ReadMode::kSequential, &slot) ==
            ReadResult::kFrame) {
            wanted = f.out->sequence;
            position = static_cast<int32_t>(slot) + 1;
        } else {
            position = static_cast<int32_t>(f.ring.readIndex.load());
            wanted = SequenceAt(&f.ring, position) - 1;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramePayloadSize);
}
BENCHMARK(BM_ReadFrame);

}  // namespace

BENCH_MAIN_WITH_RATIOS({"BM_WriteFrame", {"BM_Memcpy49152", 1.25}},
                       {"BM_ReadFrame", {"BM_Memcpy49152", 1.25}})
