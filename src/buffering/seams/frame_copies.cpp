// Whole-record copies into and out of a frame ring, over the library's own
// write and read.
#include "buffering/seams/frame_copies.h"

#include <cstring>

namespace {

void CopyInto(const FrameSlot& slot, uint32_t, void* context) {
    FrameSlot* record = static_cast<FrameSlot*>(context);
    record->sequence = slot.sequence;
    record->length = slot.length;
    record->type = slot.type;
    std::memcpy(record->payload, slot.payload, slot.length);
}

}  // namespace

int32_t WriteFrame(Channel& channel, FrameRing* ring, const FrameSlot* record) {
    if (record == nullptr) return kWriteMissing;
    return WriteFramePieces(channel, ring, record->type, record->payload, record->length, nullptr,
                            0);
}

int32_t ReadFrame(FrameRing* ring, FrameSlot* record, uint32_t wanted, int32_t* position,
                  ReadMode mode) {
    if (record == nullptr) return kReadMissing;
    return ReadFrameWith(ring, wanted, position, mode, CopyInto, record);
}
