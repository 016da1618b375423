// A stored frame's packet image, made once and sent to every viewer of the
// channel: the frame's packets back to back in their compact form, the last
// one padded with zeros to 412 bytes, so that a compact phone takes the
// first compactSize bytes and a full-packet phone all fullSize of them.
// Images belong to one sender thread: they are made, shared, sent and given
// back there, so their reference counts need no atomics.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "wire/frame_packet_layout.h"

struct alignas(64) FrameImage {
    int32_t refs;          // the cache's hold and each viewer sending it
    FrameRing* ring;       // where the frame was read
    uint32_t slot;
    uint32_t sequence;
    uint32_t type;         // the host's type number
    uint32_t length;       // the frame's length in the ring
    uint32_t compactSize;  // bytes on the wire in compact packets
    uint32_t fullSize;     // bytes on the wire in 412-byte packets
    FrameImage* nextFree;
    alignas(64) uint8_t bytes[kPackedFrameSize];
};

// The most recent images of one channel, each held once by the cache.
constexpr int32_t kCachedImages = 4;
struct ImageCache {
    FrameImage* held[kCachedImages];
};

// Spare images, kept for the next frames so that none allocates.
constexpr int32_t kSpareImages = 8;
struct ImageStore {
    FrameImage* spare;
    int32_t spareCount;
};

// Packs slot's frame into image: its packets in compact form, the last one
// padded to full size, and the sizes of both forms.
void PackImage(FrameImage* image, const FrameSlot& slot);

// The image of slot's frame: the cache's when it holds that frame of that
// ring, else a new one packed from the slot and put in the cache. The caller
// holds the ring's frameLock while the slot is read. Returns the image with
// one reference for the caller, or null when no memory is left.
FrameImage* ImageOf(ImageStore* store, ImageCache* cache, FrameRing* ring, uint32_t slotIndex,
                    const FrameSlot& slot);

// The bytes a phone takes of image.
inline uint32_t WireSize(const FrameImage* image, bool compact) {
    return compact ? image->compactSize : image->fullSize;
}

void HoldImage(FrameImage* image);
void DropImage(ImageStore* store, FrameImage* image);
// Lets go of every image the cache holds.
void ClearCache(ImageStore* store, ImageCache* cache);
// Frees the spare images.
void EmptyStore(ImageStore* store);
