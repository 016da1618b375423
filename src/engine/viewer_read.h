// A viewer's reads of its channel's ring, through the ring's read under its
// frameLock, which packs each frame's image once for the channel: the next
// frame, where it goes on from after a loss or a held-back link, a joiner's
// start, and the frames read ahead for a viewer that is behind. Sender
// thread only.
#pragma once

#include <cstdint>

#include "engine/frame_image.h"
#include "engine/viewer.h"
#include "engine/viewer_set.h"
#include "platform/platform.h"

// Frames one viewer takes in a row before the others get their turn.
constexpr int32_t kFramesInARow = 8;
// Frames read ahead of the one in progress for a viewer that is behind, so
// that one send takes them all: where every send is dear (a system call
// that costs a round trip elsewhere), a sender that falls behind catches up
// in fewer of them.
constexpr int32_t kAheadFrames = kFramesInARow - 1;
static_assert(kAheadFrames + 1 <= platform::kMaxSendPieces, "one send takes them all");

// What a read found, filled in under frameLock.
struct Found {
    ViewerSet* set;
    Viewer* viewer;
    FrameRing* ring;
    uint32_t slot;
    uint32_t sequence;
    uint32_t type;
    uint32_t length;
    FrameImage* image;  // null for a frame the viewer skips
    bool noMemory;      // no image could be made: the frame is not taken
};

// Reads the viewer's next frame. True when a frame was read (and, unless
// skipped, is now on its way); false when there is none to read yet, or the
// viewer now waits at its lane or ended.
bool ReadNext(ViewerSet* set, Viewer* v, uint64_t now);

// The viewer has read found's frame: its place moves on, and the frame's
// image, unless skipped, is the one it sends now.
void MoveOnTo(Viewer* v, const Found& found, uint64_t now);

// The frames after the one in progress that its send may take along, read
// in order on a copy of the viewer's place; each image is held.
struct Ahead {
    Found found[kAheadFrames];
    int32_t count;
};
// Reads up to most frames ahead, for a streaming viewer in sequence whose
// last send took all it was given, and only when no command or reply waits
// between its frames.
void ReadAhead(ViewerSet* set, Viewer* v, int32_t most, Ahead* ahead);
// Lets go of the images of the frames read ahead from from on.
void DropAhead(ViewerSet* set, Ahead* ahead, int32_t from);

// A remote joiner whose start would take its link more than about a second
// goes on from live instead; called as its sender takes it over.
void StartFromLiveIfLong(Viewer* v);
