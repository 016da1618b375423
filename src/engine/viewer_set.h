// The viewers one sender holds, a list per channel so that a stored frame
// walks only that channel's viewers, with what the sender keeps per channel
// for them: the images of the newest frames, how many watch, and whether one
// stopped short of what it could do. It also holds the poller the sender
// waits on, since a viewer's interest follows its place in the set. Which
// viewers are where follows their phase, and only engine/viewer_life moves
// them between the lists. The sender thread's alone: no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/frame_image.h"
#include "engine/viewer.h"
#include "platform/platform.h"
#include "state/server_state.h"

struct ViewerSet {
    int32_t index = 0;  // the sender's, its bit in a channel's wakeSenders
    platform::Poller poller = platform::kInvalidPoller;
    std::vector<Viewer*> inHand[kMaxChannels];
    int32_t held = 0;     // in the lists
    int32_t lent = 0;     // at host lanes, coming back: lent, or ended to linger at its close
    int32_t leaving = 0;  // in the lists in phase kLeaving
    // Detached viewers whose close lingers (phase kClosing), in no list of a
    // channel.
    std::vector<Viewer*> closing;
    uint32_t passes = 0;  // ticks of the pass clock so far
    // Held or lent, per channel: changed by the sender alone, read by the
    // hand-over to choose a sender.
    std::atomic<int32_t> watching[kMaxChannels] = {};
    ImageStore store{};
    ImageCache cache[kMaxChannels] = {};
    // A viewer of the channel stopped after its share of frames in a row:
    // the channel's viewers move again before the sender waits.
    bool unfinished[kMaxChannels] = {};
    bool anyUnfinished = false;
    // Lent or ended during the sender's turn, handed on once the turn is
    // through with them, so that no event of the turn meets a viewer that
    // another thread holds.
    std::vector<Viewer*> outbox;
};

// Into its channel's list, and out of it.
void Keep(ViewerSet* set, Viewer* v);
void Forget(ViewerSet* set, Viewer* v);
// Into the closing list, and out of it.
void KeepClosing(ViewerSet* set, Viewer* v);
void ForgetClosing(ViewerSet* set, Viewer* v);
// A new viewer of the set: counted as watching, and the set's sender woken
// by its channel's stored frames from now on.
void Join(ViewerSet* set, Viewer* v);
// A viewer of the set leaves for good: no longer counted as watching; the
// channel's last one here stops its stored-frame wakes and empties its
// cache.
void Part(ViewerSet* set, Viewer* v);

// Calls step for every viewer in the list of channel, from the back, so
// that step may end or lend the viewer it is given: the one moved into its
// place was walked already.
template <typename Step>
void EachOf(ViewerSet* set, int32_t channel, Step step) {
    std::vector<Viewer*>& list = set->inHand[channel];
    for (size_t i = list.size(); i-- > 0;) {
        if (i < list.size()) step(list[i]);
    }
}

template <typename Step>
void EachInSet(ViewerSet* set, Step step) {
    for (int32_t channel = 0; channel < kMaxChannels; ++channel) {
        if (!set->inHand[channel].empty()) EachOf(set, channel, step);
    }
}

// What the poller watches for on the viewer: a command while it may take one
// in this pass, writability while it has bytes due.
void SetInterest(ViewerSet* set, Viewer* v);
// Has the poller watch the viewer's socket for interest (0: not at all).
void Watch(ViewerSet* set, Viewer* v, uint32_t interest);
