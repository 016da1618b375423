// Membership of a sender's set, and the poller interest that goes with it.
#include "engine/viewer_set.h"

#include "buffering/channel_table.h"

namespace {

// Out of its channel's list.
void Forget(ViewerSet* set, Viewer* v) {
    std::vector<Viewer*>& list = set->inHand[v->channel];
    Viewer* last = list.back();
    list[v->setIndex] = last;
    last->setIndex = v->setIndex;
    list.pop_back();
    v->setIndex = -1;
    --set->held;
    if (v->phase == Phase::kLeaving) --set->leaving;
}

void Unwatch(ViewerSet* set, Viewer* v) {
    if (v->interest != 0) platform::PollerRemove(set->poller, v->connection);
    v->interest = 0;
}

}  // namespace

void Keep(ViewerSet* set, Viewer* v) {
    std::vector<Viewer*>& list = set->inHand[v->channel];
    v->setIndex = static_cast<int32_t>(list.size());
    list.push_back(v);
    ++set->held;
    if (v->phase == Phase::kLeaving) ++set->leaving;
}

void Join(ViewerSet* set, Viewer* v) {
    if (set->watching[v->channel].fetch_add(1, std::memory_order_relaxed) == 0) {
        ChannelAt(v->channel).wakeSenders.fetch_or(1u << set->index, std::memory_order_release);
    }
}

void SetInterest(ViewerSet* set, Viewer* v) {
    uint32_t interest = 0;
    if (!v->readsEnded && v->phase != Phase::kLeaving && v->commandCount < kQueuedCommands &&
        !v->tookCommand) {
        interest |= platform::kPollReadable;
    }
    if (HasBytesDue(v)) interest |= platform::kPollWritable;
    Watch(set, v, interest);
}

void Watch(ViewerSet* set, Viewer* v, uint32_t interest) {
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

void Lend(ViewerSet* set, Viewer* v, LaneWork work) {
    Unwatch(set, v);
    Forget(set, v);
    v->phase = Phase::kLent;
    v->lendWork = work;
    ++set->lent;
    set->outbox.push_back(v);
}

void Retire(ViewerSet* set, Viewer* v) {
    v->lingers = LingersAtClose(v->end);
    if (v->image != nullptr && !v->lingers) {
        DropImage(&set->store, v->image);
        v->image = nullptr;
    }
    v->phase = Phase::kEnded;
    v->lendWork = LaneWork::kDetach;
    if (set->watching[v->channel].fetch_sub(1, std::memory_order_relaxed) == 1) {
        ChannelAt(v->channel).wakeSenders.fetch_and(~(1u << set->index), std::memory_order_release);
        ClearCache(&set->store, &set->cache[v->channel]);
    }
}

void End(ViewerSet* set, Viewer* v) {
    Unwatch(set, v);
    Forget(set, v);
    Retire(set, v);
    if (v->lingers) ++set->lent;  // it comes back to be closed
    set->outbox.push_back(v);
}

void End(ViewerSet* set, Viewer* v, SessionEnd reason) {
    v->end = reason;
    End(set, v);
}
