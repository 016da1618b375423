// Counts the engine's threads by kind as they begin and end.
#include "engine/engine_threads.h"

#include <atomic>

#include "engine/seams/engine_threads.h"

namespace {

// Keeps one atomic count for senders and one for lanes, raised and lowered by the code that starts
// or runs the threads; StartSenders counts a sender before starting it and takes it back on
// failure.
std::atomic<int32_t> senders{0};
std::atomic<int32_t> lanes{0};

std::atomic<int32_t>& CountOf(EngineThread kind) {
    return kind == EngineThread::kSender ? senders : lanes;
}

}  // namespace

void EngineThreadBegins(EngineThread kind) {
    CountOf(kind).fetch_add(1, std::memory_order_seq_cst);
}
void EngineThreadEnds(EngineThread kind) { CountOf(kind).fetch_sub(1, std::memory_order_seq_cst); }

int32_t SendersRunning() { return senders.load(std::memory_order_seq_cst); }
int32_t LanesRunning() { return lanes.load(std::memory_order_seq_cst); }
