// The host's status queries and settings.
#include "buffering/channel_table.h"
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
    *viewers = ChannelAt(static_cast<int32_t>(channel)).viewers.load(std::memory_order_relaxed);
    return 0;
}

extern "C" MOBILE_API int32_t MOBILE_CALL Mobile_SetPCSubStreamConnect(uint32_t channel,
                                                                       int32_t value) {
    if (channel < static_cast<uint32_t>(kChannelTableSize)) {
        serverState.pcSubStreamConnect[channel].store(value, std::memory_order_relaxed);
    }
    return 0;
}
