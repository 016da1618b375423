// Membership of a sender's set, and the poller interest that goes with it.
#include "engine/viewer_set.h"

#include "buffering/channel_table.h"

namespace {

// Out of list, whose entry setIndex names v.
void TakeOut(std::vector<Viewer*>& list, Viewer* v) {
    // The last entry fills the gap, so removal takes constant time but does not keep order: taking
    // index 1 out of four moves entry 3 to 1.
    Viewer* last = list.back();
    list[v->setIndex] = last;
    last->setIndex = v->setIndex;
    list.pop_back();
    // Set last, since a v that is itself the last entry has just had its old index written back.
    v->setIndex = -1;
}

}  // namespace

void Keep(ViewerSet* set, Viewer* v) {
    std::vector<Viewer*>& list = set->inHand[v->channel];
    v->setIndex = static_cast<int32_t>(list.size());
    list.push_back(v);
    ++set->held;
}

void Forget(ViewerSet* set, Viewer* v) {
    TakeOut(set->inHand[v->channel], v);
    --set->held;
}

// Reuses setIndex, so v must already be out of its channel's list; held does not count it.
void KeepClosing(ViewerSet* set, Viewer* v) {
    v->setIndex = static_cast<int32_t>(set->closing.size());
    set->closing.push_back(v);
}

void ForgetClosing(ViewerSet* set, Viewer* v) { TakeOut(set->closing, v); }

void Join(ViewerSet* set, Viewer* v) {
    // fetch_add returns the count before, so only the first viewer sets the sender's bit: index 3
    // sets 8.
    if (set->watching[v->channel].fetch_add(1, std::memory_order_relaxed) == 0) {
        ChannelAt(v->channel).wakeSenders.fetch_or(1u << set->index, std::memory_order_release);
    }
}

void Part(ViewerSet* set, Viewer* v) {
    // Lend does not come here, so a lent viewer keeps the wake bit and the cache alive.
    if (set->watching[v->channel].fetch_sub(1, std::memory_order_relaxed) == 1) {
        ChannelAt(v->channel).wakeSenders.fetch_and(~(1u << set->index), std::memory_order_release);
        ClearCache(&set->store, &set->cache[v->channel]);
    }
}

void SetInterest(ViewerSet* set, Viewer* v) {
    uint32_t interest = 0;
    // After a command is taken, BeginPass clears tookCommand and calls this again.
    if (!v->readsEnded && v->phase != Phase::kLeaving && v->commandCount < kQueuedCommands &&
        !v->tookCommand) {
        interest |= platform::kPollReadable;
    }
    if (HasBytesDue(v)) interest |= platform::kPollWritable;
    Watch(set, v, interest);
}

void Watch(ViewerSet* set, Viewer* v, uint32_t interest) {
    // v->interest mirrors what the poller was last told, which spares repeated calls and picks
    // between add, change and remove.
    if (interest == v->interest) return;
    const uint64_t token = reinterpret_cast<uintptr_t>(v);
    if (v->interest == 0) {
        platform::PollerAdd(set->poller, v->connection, interest, token);
    } else if (interest == 0) {
        platform::PollerRemove(set->poller, v->connection);
    } else {
        platform::PollerChange(set->poller, v->connection, interest, token);
    }
    v->interest = interest;
}
