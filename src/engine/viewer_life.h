// A viewer's life: its phases, and every change of phase, which only the
// functions below make, each with the set lists and counts that go with
// it. Sender thread only, except where a lane holds the viewer.
//
// How a viewer moves (the phase it is in, the event, the phase it is then
// in, and the call that moves it):
//
//   phase     | event                                          | then      | by
//   ----------+------------------------------------------------+-----------+-------------
//   (none)    | its opening makes it                           | opening   | NewViewer
//   opening   | handed over to its channel's sender            | streaming | Arrive
//   streaming | its pass's rate step, a loss's step, or a      | lent      | Lend
//             | SetRate or GetRate of a served channel needs   |           |
//             | the host or a channel's attachLock             |           |
//   streaming | a ChangeChannel to a served channel            | leaving   | BeginLeaving
//   streaming | a send fails, no progress for 5 s, the idle    | ended     | End
//             | limit, its ring is gone, its socket's set-up   |           |
//             | fails, the stop                                |           |
//   leaving   | its pause is over, its reply sent or not;      | ended     | End
//             | a send fails; the stop                         |           |
//   lent      | back from its lane                             | streaming | ComeBack
//             | (after the stop, it ends at once)              |           |
//   lent      | no thread can be had for its lane's work       | ended     | EndLent
//   ended     | detached by its lane, its close lingers        | closing   | BeginClosing
//   ended     | detached by its lane, no linger                | (closed by the lane)
//   closing   | the phone took every byte or closed its side,  | (closed: viewer_close)
//             | the linger is over, a send fails, the stop     |           |
//
// What each phase does with the sender's events:
//
//   phase     | a stored frame, writability | readability        | the pass clock
//   ----------+-----------------------------+--------------------+-----------------------------
//   streaming | sends, then reads on        | one command a pass | link, idle limit, rate step
//   leaving   | sends its frame's rest and  | none               | none: its pause is its timer
//             | its reply, reads no frame   |                    |
//   lent      | none: at a lane, in no list | none               | counted at its return
//   ended     | none: at a lane, in no list | none               | none
//   closing   | sends its last bytes        | the phone's end    | its linger, the stall rule
//
// A reply waits behind the frame in progress in any phase that sends
// (ReplyDue), and a held-back link takes no new frame (the link's state):
// neither is a phase of its own, since everything else the viewer does goes
// on as before.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_report.h"
#include "engine/viewer_set.h"

// A ChangeChannel's pause before the viewer ends.
constexpr uint32_t kChangeChannelPauseMs = 100;

// Whether the viewer is in its channel's list: streaming or leaving.
inline bool InSet(const Viewer* v) {
    return v->phase == Phase::kStreaming || v->phase == Phase::kLeaving;
}

// Opening to streaming: into its channel's list, counted as watching, its
// passes counted from now.
void Arrive(ViewerSet* set, Viewer* v);

// Streaming to leaving: it ends kChangeChannelPauseMs from now.
void BeginLeaving(ViewerSet* set, Viewer* v, uint64_t now);

// Streaming to lent: out of its list and its poller, with request to be
// handed to its lane once the sender's turn is through (the outbox); the
// request's viewer is set here. It comes back through ComeBack.
void Lend(ViewerSet* set, Viewer* v, const LaneRequest& request);

// Streaming or leaving to ended: out of its list for good, handed to its
// lane to be detached. Its close lingers (LingersAtClose) or not; where it
// does, it comes back to close (BeginClosing) and keeps the rest of its
// frame and reply for that. The first form keeps the reason already set
// (the server's stop unless another).
void End(ViewerSet* set, Viewer* v, SessionEnd reason);
void End(ViewerSet* set, Viewer* v);

// Lent to ended: its work found no thread at its lane, so the viewer ends
// there instead; the caller hands the detach on.
void EndLent(ViewerSet* set, Viewer* v, SessionEnd reason);

// Lent to streaming, back from its lane, into its channel's list.
void ComeBack(ViewerSet* set, Viewer* v);

// Ended to closing, back from its detach: into the closing list.
void BeginClosing(ViewerSet* set, Viewer* v);
