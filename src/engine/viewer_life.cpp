// Every change of a viewer's phase.
#include "engine/viewer_life.h"

namespace {

static_assert(Phase{} == Phase::kOpening, "a viewer made anew is at its opening");

// Out of the set for good, to be detached: what the set kept for it goes.
// A viewer whose close lingers keeps the rest of its frame for its close to
// send, with a ChangeChannel's reply behind it.
void Retire(ViewerSet* set, Viewer* v) {
    if (v->image != nullptr && !LingersAtClose(v->end)) {
        DropImage(&set->store, v->image);
        v->image = nullptr;
    }
    v->phase = Phase::kEnded;
    v->request = LaneRequest{.work = LaneWork::kDetach, .viewer = v};
    Part(set, v);
}

}  // namespace

void Arrive(ViewerSet* set, Viewer* v) {
    v->phase = Phase::kStreaming;
    v->passCounted = set->passes;
    Keep(set, v);
    Join(set, v);
}

void BeginLeaving(ViewerSet* set, Viewer* v, uint64_t now) {
    v->end = SessionEnd::kChangeChannel;
    v->phase = Phase::kLeaving;
    ++set->leaving;
    v->leaveAtMs = now + kChangeChannelPauseMs;
}

void Lend(ViewerSet* set, Viewer* v, const LaneRequest& request) {
    Watch(set, v, 0);
    Forget(set, v);
    v->phase = Phase::kLent;
    v->request = request;
    v->request.viewer = v;
    ++set->lent;
    set->outbox.push_back(v);
}

void End(ViewerSet* set, Viewer* v) {
    Watch(set, v, 0);
    Forget(set, v);
    if (v->phase == Phase::kLeaving) --set->leaving;
    Retire(set, v);
    if (LingersAtClose(v->end)) ++set->lent;  // it comes back to be closed
    set->outbox.push_back(v);
}

void End(ViewerSet* set, Viewer* v, SessionEnd reason) {
    v->end = reason;
    End(set, v);
}

void EndLent(ViewerSet* set, Viewer* v, SessionEnd reason) {
    v->end = reason;
    Retire(set, v);
    if (!LingersAtClose(v->end)) --set->lent;  // its lane closes it
}

void ComeBack(ViewerSet* set, Viewer* v) {
    --set->lent;
    v->phase = Phase::kStreaming;
    Keep(set, v);
}

void BeginClosing(ViewerSet* set, Viewer* v) {
    --set->lent;
    v->phase = Phase::kClosing;
    KeepClosing(set, v);
}
