// Whole-record copies into and out of a frame ring, over the library's own
// write and read.
#include "buffering/seams/frame_copies.h"

#include <cstring>

namespace {

struct CopyTo {
    FrameSlot* record;
    uint32_t* slot;
};

void CopyInto(const FrameSlot& slot, uint32_t index, void* context) {
    const CopyTo* to = static_cast<const CopyTo*>(context);
    to->record->sequence = slot.sequence;
    to->record->length = slot.length;
    to->record->type = slot.type;
    std::memcpy(to->record->payload, slot.payload, slot.length);
    if (to->slot != nullptr) *to->slot = index;
}

}  // namespace

WriteResult WriteFrame(Channel& channel, FrameRing* ring, const FrameSlot* record,
                       uint32_t* writeIndex) {
    if (record == nullptr) return WriteResult::kMissing;
    return WriteFramePieces(channel, ring, record->type, record->payload, record->length, nullptr,
                            0, writeIndex);
}

ReadResult ReadFrame(FrameRing* ring, FrameSlot* record, uint32_t wanted, int32_t* position,
                     ReadMode mode, uint32_t* slot) {
    if (record == nullptr) return ReadResult::kMissing;
    CopyTo to{record, slot};
    return ReadFrameWith(ring, wanted, position, mode, CopyInto, &to);
}
