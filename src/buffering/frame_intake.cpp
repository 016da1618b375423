// Frame intake: size reports, the key-frame wait, the header and the store.
#include "buffering/frame_intake.h"

#include <atomic>

#include "buffering/intake_counters.h"
#include "buffering/intake_hook.h"
#include "state/server_state.h"
#include "wire/byte_order.h"

namespace {

// Only channels with a picture table entry keep a size; a report without
// data has none to give.
int32_t TakeSizeReport(int32_t channel, const uint8_t* data) {
    if (!HasChannelEntry(channel) || data == nullptr) return MOBILE_PUT_REFUSED;
    uint32_t width = GetU16(data, kSizeReportWidthOffset);
    uint32_t height = GetU16(data, kSizeReportHeightOffset);
    if (width > kHalveWidthAbove) width /= 2;
    if (height > kHalveHeightAbove) height /= 2;
    serverState.pictureWidth[channel].store(width, std::memory_order_relaxed);
    serverState.pictureHeight[channel].store(height, std::memory_order_relaxed);
    return MOBILE_PUT_DROPPED;
}

enum class Verdict { kDrop, kRefuse, kLostKeyFrame, kStore };

// The look at the attached ring, under attachLock: the last viewer's detach
// may give the ring back at any moment, and a ring made on demand is freed
// then.
Verdict LookAtRing(FrameRing* ring, const uint8_t* data, uint32_t length, int32_t type) {
    if (ring == nullptr || ring->viewerCount.load(std::memory_order_relaxed) == 0) {
        return Verdict::kDrop;
    }
    if (data == nullptr || length > kMaxFrameData) {
        return type == MOBILE_FRAME_KEY ? Verdict::kLostKeyFrame : Verdict::kRefuse;
    }
    // Until the next key frame, frames would refer to one the phones lack.
    if (ring->keyFrameWait.load(std::memory_order_relaxed) == 1) {
        if (type == MOBILE_FRAME_KEY) {
            ring->keyFrameWait.store(0, std::memory_order_relaxed);
        } else if (!IsSideFrame(static_cast<uint32_t>(type))) {
            return Verdict::kRefuse;
        }
    }
    return Verdict::kStore;
}

// The host is called with no lock held; the wait goes on whichever ring the
// channel holds afterwards.
void AskForKeyFrame(int32_t number, Channel& channel) EXCLUDES(channel.attachLock) {
    const MakeIFrameProc proc = serverState.makeIFrameProc.load(std::memory_order_relaxed);
    if (proc != nullptr) {
        proc(number, 1);
        CountIntake(number, &IntakeCounters::keyFrameRequests);
    }
    platform::LockGuard hold(&channel.attachLock);
    FrameRing* ring = AttachedRing(channel);
    if (ring != nullptr) ring->keyFrameWait.store(1, std::memory_order_relaxed);
}

// Header and data go straight into the slot: the host's thread may have a
// small stack, and one copy of the frame is all it costs. The header is
// stamped from the ring that takes the frame, so its sequence is the slot's.
int32_t Store(Channel& channel, FrameRing* ring, const uint8_t* data, uint32_t length, int32_t type)
    REQUIRES(channel.attachLock) {
    uint8_t header[kFrameHeaderSize];
    PutU32(header, kHeaderSequenceOffset, channel.sequence + 1);
    PutU32(header, kHeaderStreamRateOffset, channel.streamRate);
    PutU32(header, kHeaderTypeCodeOffset, HeaderTypeCode(static_cast<uint32_t>(type)));
    uint32_t writeIndex = 0;
    if (WriteFramePieces(channel, ring, static_cast<uint32_t>(type), header, kFrameHeaderSize, data,
                         length, &writeIndex) == WriteResult::kMissing) {
        CountIntake(ChannelNumber(channel), &IntakeCounters::framesRefused);
        return MOBILE_PUT_NO_SLOTS;
    }
    CountIntake(ChannelNumber(channel), &IntakeCounters::framesStored);
    return static_cast<int32_t>(writeIndex);
}

int32_t PutSubFrame(int32_t number, const uint8_t* data, uint32_t length, int32_t type) {
    if (number >= serverState.channelCount.load(std::memory_order_relaxed)) {
        CountIntake(number, &IntakeCounters::framesRefused);
        return MOBILE_PUT_REFUSED;
    }
    if (type == MOBILE_FRAME_SIZE_REPORT) return TakeSizeReport(number, data);
    // Read after the call was counted: DestroyMobileDll clears the flag, then
    // waits for the count, so a call that saw 1 is waited for.
    if (serverState.serverRunning.load(std::memory_order_seq_cst) != 1 ||
        channelTable.ringPool.load(std::memory_order_acquire) == nullptr || number < 0 ||
        number >= kMaxChannels) {
        return MOBILE_PUT_NOT_SERVING;
    }
    Channel& channel = ChannelAt(number);
    // Unwatched channels are dropped without a lock; the pointer is only
    // tested here, never followed.
    if (channel.ring.load(std::memory_order_relaxed) == nullptr) {
        CountIntake(number, &IntakeCounters::framesDropped);
        return MOBILE_PUT_DROPPED;
    }
    BeforeIntakeHold(number);

    int32_t stored = MOBILE_PUT_REFUSED;
    {
        platform::LockGuard hold(&channel.attachLock);
        FrameRing* ring = AttachedRing(channel);
        switch (LookAtRing(ring, data, length, type)) {
            case Verdict::kDrop:
                CountIntake(number, &IntakeCounters::framesDropped);
                return MOBILE_PUT_DROPPED;
            case Verdict::kRefuse:
                CountIntake(number, &IntakeCounters::framesRefused);
                return MOBILE_PUT_REFUSED;
            case Verdict::kStore: stored = Store(channel, ring, data, length, type); break;
            case Verdict::kLostKeyFrame: break;
        }
    }
    // The sender is woken with no lock held; the wake is one flag when the
    // sender has a wake pending already.
    if (stored >= 0) NoticeStored(channel);
    if (stored != MOBILE_PUT_REFUSED) return stored;
    CountIntake(number, &IntakeCounters::framesRefused);
    AskForKeyFrame(number, channel);
    return MOBILE_PUT_REFUSED;
}

}  // namespace

// Counted while it runs, so that DestroyMobileDll frees no ring or lock that
// a host thread inside the call may still use.
extern "C" MOBILE_API int32_t MOBILE_CALL MobilePutSubFrame(int32_t channel, const uint8_t* data,
                                                            uint32_t length, int32_t type) {
    const HostCall counted;
    return PutSubFrame(channel, data, length, type);
}
