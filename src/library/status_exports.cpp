// The host's status queries and settings.
#include <cstring>

#include "buffering/channel_table.h"
#include "buffering/intake_counters.h"
#include "diag/log.h"
#include "engine/rate_control.h"
#include "engine/viewer_report.h"
#include "state/server_state.h"

extern "C" MOBILE_API int32_t MOBILE_CALL GetServerState(void) {
    return serverState.serverRunning.load(std::memory_order_relaxed);
}

extern "C" MOBILE_API int32_t MOBILE_CALL GetChannelState(int32_t channel) {
    if (channel < 0 || channel >= kMaxChannels) return 0;
    return ChannelAt(channel).ring.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
}

extern "C" MOBILE_API int32_t MOBILE_CALL SetChannelCount(int32_t count) {
    serverState.channelCount.store(count, std::memory_order_relaxed);
    return 0;
}

extern "C" MOBILE_API void MOBILE_CALL Mobile_SetIBPSubStreamEx(IBPSubStreamProc proc) {
    serverState.ibpSubStreamProc.store(proc, std::memory_order_relaxed);
}

extern "C" MOBILE_API void MOBILE_CALL Mobile_SetMakeIFrameEx(MakeIFrameProc proc) {
    serverState.makeIFrameProc.store(proc, std::memory_order_relaxed);
}

extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_GetMobileConnect(uint32_t channel,
                                                                  uint32_t* viewers) {
    if (viewers == nullptr) return -1;
    *viewers = 0;
    if (channel >= static_cast<uint32_t>(kChannelTableSize) ||
        serverState.serverRunning.load(std::memory_order_relaxed) != 1 ||
        channelTable.ringPool.load(std::memory_order_acquire) == nullptr) {
        return -1;
    }
    // The copy, not the ring: the ring may go back to the pool at any moment,
    // and the host may call here from a thread that one of its procedures,
    // running under the channel's attachLock, is waiting for.
    *viewers = ChannelViewerCounts(ChannelAt(static_cast<int32_t>(channel))).all;
    return 0;
}

extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_SetPCSubStreamConnect(uint32_t channel,
                                                                       int32_t value) {
    if (channel < static_cast<uint32_t>(kChannelTableSize)) {
        serverState.pcSubStreamConnect[channel].store(value, std::memory_order_relaxed);
    }
    return 0;
}

extern "C" MOBILE_API void MOBILE_CALL Mobile_SetLogProc(MobileLogProc proc, int32_t level) {
    SetLogProc(proc, level);
}

namespace {

uint64_t Get(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

// Every figure is a lock-free copy kept by the module that counts it: the
// host may call here from a thread that one of its procedures, running under
// a channel's attachLock, is waiting for.
extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_GetChannelStats(int32_t channel,
                                                                MobileChannelStats* stats,
                                                                uint32_t size) {
    if (stats == nullptr || !HasChannelEntry(channel) || size < sizeof(uint32_t)) return -1;
    const IntakeCounters& intake = intakeCounters[channel];
    const ViewerCounters& viewers = viewerCounters[channel];
    MobileChannelStats all{};
    const ViewerCounts watching = ChannelViewerCounts(ChannelAt(channel));
    all.viewersLocal = watching.all > watching.remote ? watching.all - watching.remote : 0;
    all.viewersRemote = watching.remote;
    const RowInForce row = RateInForceOf(channel);
    all.level = row.row;
    all.streamRate = row.rate;
    all.framesStored = Get(intake.framesStored);
    all.framesDropped = Get(intake.framesDropped);
    all.framesRefused = Get(intake.framesRefused);
    all.framesSent = Get(viewers.framesSent);
    all.bytesSent = Get(viewers.bytesSent);
    all.framesLost = Get(viewers.framesLost);
    all.viewersDetached = Get(viewers.viewersDetached);
    all.keyFrameRequests = Get(intake.keyFrameRequests) + Get(viewers.keyFrameRequests);
    const uint32_t filled = size < sizeof(all) ? size : static_cast<uint32_t>(sizeof(all));
    all.size = filled;
    std::memcpy(stats, &all, filled);
    return 0;
}
