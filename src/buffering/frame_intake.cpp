// Frame intake: size reports, the key-frame wait, the header and the store.
#include "buffering/frame_intake.h"

#include <cstring>

#include "wire/byte_order.h"
#include "frame/server_state.h"

namespace {

bool IsSideFrame(int32_t type) {
    return type == static_cast<int32_t>(kTypeSide21) ||
           type == static_cast<int32_t>(kTypeSide22);
}

// Only channels with a picture table entry keep a size; a report without
// data has none to give.
int32_t TakeSizeReport(int32_t channel, const uint8_t* data) {
    if (!HasChannelEntry(channel) || data == nullptr) return -1;
    uint32_t width = GetU16(data, kSizeReportWidthOffset);
    uint32_t height = GetU16(data, kSizeReportHeightOffset);
    if (width > kHalveWidthAbove) width /= 2;
    if (height > kHalveHeightAbove) height /= 2;
    serverState.pictureWidth[channel].store(width, std::memory_order_relaxed);
    serverState.pictureHeight[channel].store(height, std::memory_order_relaxed);
    return 0;
}

enum class Verdict { kDrop, kRefuse, kLostKeyFrame, kStore };

// The look at the attached ring. It is taken under attachLock because the
// last viewer's detach may give the ring back at any moment, and a ring made
// on demand is freed then.
Verdict LookAtRing(int32_t channel, const uint8_t* data, uint32_t length, int32_t type) {
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = serverState.channelRings[channel].load(std::memory_order_relaxed);
    if (ring == nullptr || ring->viewerCount.load(std::memory_order_relaxed) == 0) {
        return Verdict::kDrop;
    }
    if (data == nullptr || length > kMaxFrameData) {
        return type == static_cast<int32_t>(kTypeKey) ? Verdict::kLostKeyFrame
                                                       : Verdict::kRefuse;
    }
    // Until the next key frame, frames would refer to one the phones lack.
    if (ring->keyFrameWait.load(std::memory_order_relaxed) == 1) {
        if (type == static_cast<int32_t>(kTypeKey)) {
            ring->keyFrameWait.store(0, std::memory_order_relaxed);
        } else if (!IsSideFrame(type)) {
            return Verdict::kRefuse;
        }
    }
    return Verdict::kStore;
}

// The host is called with no lock held; the wait goes on whichever ring the
// channel holds afterwards.
void AskForKeyFrame(int32_t channel) {
    const MakeIFrameProc proc = serverState.makeIFrameProc.load(std::memory_order_relaxed);
    if (proc != nullptr) proc(channel, 1);
    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = serverState.channelRings[channel].load(std::memory_order_relaxed);
    if (ring != nullptr) ring->keyFrameWait.store(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" MOBILE_API int32_t MOBILE_CALL MobilePutSubFrame(int32_t channel,
                                                           const uint8_t* data,
                                                           uint32_t length, int32_t type) {
    if (channel >= serverState.channelCount.load(std::memory_order_relaxed)) return -1;
    if (type == kTypeSizeReport) return TakeSizeReport(channel, data);
    if (serverState.serverRunning.load(std::memory_order_relaxed) != 1 ||
        serverState.ringPool.load(std::memory_order_acquire) == nullptr || channel < 0 ||
        channel >= kMaxChannels) {
        return -22;
    }
    // Unwatched channels are dropped without a lock; the pointer is only
    // tested here, never followed.
    if (serverState.channelRings[channel].load(std::memory_order_relaxed) == nullptr) return 0;

    switch (LookAtRing(channel, data, length, type)) {
        case Verdict::kDrop:
            return 0;
        case Verdict::kRefuse:
            return -1;
        case Verdict::kLostKeyFrame:
            AskForKeyFrame(channel);
            return -1;
        case Verdict::kStore:
            break;
    }

    // The record belongs to this call; the copy runs outside every lock.
    FrameSlot record;
    record.sequence = 0;
    record.type = static_cast<uint32_t>(type);
    record.length = length + kFrameHeaderSize;
    PutU32(record.payload, kHeaderTypeCodeOffset, TypeCode(type));
    if (length > 0) std::memcpy(record.payload + kFrameHeaderSize, data, length);

    platform::LockGuard hold(&serverState.attachLock[channel]);
    FrameRing* ring = serverState.channelRings[channel].load(std::memory_order_relaxed);
    if (ring == nullptr) return 0;
    // Stamped from the ring about to take the frame, so the header's sequence
    // is the slot's even if the ring was exchanged since the look above.
    PutU32(record.payload, kHeaderSequenceOffset, ring->sequence + 1);
    PutU32(record.payload, kHeaderStreamRateOffset, ring->streamRate);
    return WriteFrame(channel, ring, &record);
}
