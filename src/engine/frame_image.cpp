// Packet images: packed once from the ring's slot, cached per channel,
// counted while viewers send them.
#include "engine/frame_image.h"

#include <cstring>
#include <new>

namespace {

// A reused spare still carries the fields and bytes of its last frame, so the caller must set the
// references, ring, slot and link and pack again before anyone sends it.
FrameImage* NewImage(ImageStore* store) {
    if (store->spare != nullptr) {
        FrameImage* image = store->spare;
        store->spare = image->nextFree;
        --store->spareCount;
        return image;
    }
    return new (std::nothrow) FrameImage;
}

}  // namespace

// One pass over the slot; the last packet's padding is what turns the
// compact form into the full one.
void PackImage(FrameImage* image, const FrameSlot& slot) {
    // A slot length above kFramePayloadSize is cut to it, and the packet count, the chunks and the
    // stored length all follow the cut value.
    const uint32_t length = slot.length < kFramePayloadSize ? slot.length : kFramePayloadSize;
    const uint32_t count = PacketCountFor(length);
    const uint8_t kind = PacketKind(slot.type);
    const uint8_t seq8 = Seq8(slot.sequence);
    uint8_t* out = image->bytes;
    uint32_t offset = 0;
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t chunk =
            length - offset < kPacketChunkMax ? length - offset : kPacketChunkMax;
        PutPacketHeader(out, kind, seq8, index, count, chunk);
        std::memcpy(out + kPacketHeaderSize, slot.payload + offset, chunk);
        out += kPacketHeaderSize + chunk;
        offset += chunk;
    }
    image->compactSize = static_cast<uint32_t>(out - image->bytes);
    image->fullSize = count * kFullPacketSize;
    // The zeros must be written for each frame, because a reused image holds older bytes here.
    // With three packets, the last 100 bytes short, compactSize is 1136, fullSize 1236 and 100
    // zeros follow.
    std::memset(out, 0, image->fullSize - image->compactSize);
    image->sequence = slot.sequence;
    image->type = slot.type;
    image->length = length;
}

FrameImage* ImageOf(ImageStore* store, ImageCache* cache, FrameRing* ring, uint32_t slotIndex,
                    const FrameSlot& slot) {
    int32_t oldest = 0;
    for (int32_t i = 0; i < kCachedImages; ++i) {
        FrameImage* image = cache->held[i];
        // An empty place wins over eviction: once oldest names one, the sequence comparison below
        // is skipped for the images that follow.
        if (image == nullptr) {
            oldest = i;
            continue;
        }
        // The sequence is part of the match because a ring slot is filled again with later frames.
        if (image->ring == ring && image->slot == slotIndex && image->sequence == slot.sequence) {
            HoldImage(image);
            return image;
        }
        if (cache->held[oldest] != nullptr && image->sequence < cache->held[oldest]->sequence) {
            oldest = i;
        }
    }
    FrameImage* image = NewImage(store);
    if (image == nullptr) return nullptr;
    // This first reference is the cache's; HoldImage below adds the caller's, so a new image
    // leaves with two.
    image->refs = 1;
    image->ring = ring;
    image->slot = slotIndex;
    image->nextFree = nullptr;
    PackImage(image, slot);
    // Only the cache's hold ends here, so a viewer still sending the evicted image keeps it alive.
    // Coming after the allocation, it leaves the cache unchanged when memory runs out.
    if (cache->held[oldest] != nullptr) DropImage(store, cache->held[oldest]);
    cache->held[oldest] = image;
    HoldImage(image);
    return image;
}

void HoldImage(FrameImage* image) { ++image->refs; }

// The caller must not touch the image after giving up its reference: it may be deleted, or reused
// for another frame.
void DropImage(ImageStore* store, FrameImage* image) {
    if (--image->refs > 0) return;
    if (store->spareCount >= kSpareImages) {
        delete image;
        return;
    }
    image->nextFree = store->spare;
    store->spare = image;
    ++store->spareCount;
}

void ClearCache(ImageStore* store, ImageCache* cache) {
    for (FrameImage*& image : cache->held) {
        if (image != nullptr) DropImage(store, image);
        image = nullptr;
    }
}

// Images still referenced are not reached, and a later DropImage would fill the list again, so the
// caches and viewers must let go first.
void EmptyStore(ImageStore* store) {
    while (store->spare != nullptr) {
        FrameImage* image = store->spare;
        store->spare = image->nextFree;
        delete image;
    }
    store->spareCount = 0;
}
