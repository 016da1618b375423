// An attached phone as the streaming engine keeps it: its stream state,
// where it is in the image and the reply it is sending, the commands it
// sent, and its request to a host lane. The opening thread makes it and
// hands it to its channel's sender; from then on the sender owns it, lends
// it to a host lane while a step or command needs the host or a channel's
// attachLock, hands it to its lane to be detached at its end, and closes it
// once it is back where its close lingers (its phases: engine/viewer_life.h).
// No lock: one thread holds it at a time, and the hand-overs between them
// are the mailboxes' and the lanes' locks.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "diag/log.h"
#include "engine/frame_image.h"
#include "engine/host_lane.h"
#include "engine/link_watch.h"
#include "engine/rate_control.h"
#include "engine/stream_commands.h"
#include "engine/viewer_report.h"
#include "platform/platform.h"
#include "wire/phone_messages.h"

// Called once when the viewer's connection has been closed (a relay slot's
// claim gives its slot back this way).
using ViewerEnd = void (*)(void* argument);

// Where a viewer is in its life; engine/viewer_life.h has the table of its
// phases and the events that move it, and makes every change.
enum class Phase : uint8_t {
    kOpening,    // made by its opening, not yet with its sender
    kStreaming,  // in its sender's set: frames, commands, replies and its passes
    kLeaving,    // in its set, in a ChangeChannel's pause: its last bytes, then it ends
    kLent,       // at a host lane for its request; in no set
    kEnded,      // at its lane to be detached; in no set
    kClosing,    // detached, back at its sender: its last bytes, then its linger
};

constexpr int32_t kQueuedCommands = 4;
constexpr uint64_t kJoinCatchUpMs = 2000;

struct Viewer {
    // What a sender looks at for every frame comes first, so that walking a
    // channel's viewers touches one or two cache lines of each; the reply
    // and the queued commands, bulky and rarely used, come last.
    platform::Socket connection;
    int32_t channel;
    Phase phase;
    int32_t sender;  // the sender that holds it, chosen at the hand-over
    int32_t setIndex;    // in the sender's set of the channel, or its closing list
    uint32_t interest;   // what the sender's poller watches for
    uint64_t leaveAtMs;  // kLeaving: when its pause is over; kClosing: its linger's end
    uint32_t passCounted;  // the sender's pass it was last counted in

    // What is on its way to the phone: the rest of a frame's image, or of a
    // command reply (below). A frame's bytes go first; a reply waits for
    // them, in every phase that sends.
    FrameImage* image;
    uint32_t imageSent;
    uint32_t imageEnd;
    uint32_t replySent;
    uint32_t replyEnd;
    // The last send of frames took all it was given: what its socket did,
    // which the phase does not say; only then does it read ahead.
    bool sentWhole;

    // Its place in the stream; the sender's alone.
    StreamOptions options;
    int32_t readPos;
    uint32_t lastSequence;
    ReadMode readMode;
    uint8_t lastKind;
    int32_t idlePasses;
    int32_t commandCount;  // queued commands, below
    // The phone closed its sending side, or a receive failed: no more
    // commands. A phone that closed only its sending side still reads, so
    // the viewer streams on until a send tells.
    bool readsEnded;
    bool tookCommand;  // its one receive of a command in this pass is done

    // Rate control's state; lent with the viewer.
    RateSession rate;
    // The frames the ring held when it joined, up to this sequence, are the
    // start it is given, not a lag: its passes step no rate until it has
    // them, or for kJoinCatchUpMs at most.
    uint32_t joinedAtSequence;
    uint64_t joinedAtMs;

    // Its link: what the socket took, what the phone acknowledged, whether
    // it is held back (while its link is full it takes no new frame, and
    // does all else as before: the link's state, not a phase), when it last
    // moved.
    LinkWatch link;

    // Its work at a host lane, while it is lent or ended.
    LaneRequest request;
    Viewer* next;  // in a sender's mailbox

    // Fixed at the hand-over, for the end and the log.
    bool remote;
    bool relay;
    uint16_t peerPort;
    uint32_t peerAddress;
    ViewerEnd onEnd;
    void* onEndArgument;

    // Why it leaves, for the session-end line; the server's stop unless
    // something else ends it first. It also says whether its close lingers
    // (LingersAtClose). Lost frames get a line now and then.
    SessionEnd end;
    LogThrottle lossLine;

    // Commands read and not yet handled; handled between frames.
    StreamCommand commands[kQueuedCommands];
    MessageBuffer reply;
};

// Whether the rest of a command reply waits to be sent.
inline bool ReplyDue(const Viewer* v) { return v->replySent < v->replyEnd; }
// Whether the rest of a frame's image or of a reply waits to be sent.
inline bool HasBytesDue(const Viewer* v) { return v->image != nullptr || ReplyDue(v); }

// The ring of the viewer's channel; null once the library took it down.
inline FrameRing* RingOf(const Viewer* v) {
    return ChannelAt(v->channel).ring.load(std::memory_order_relaxed);
}

// What the link model asks the system about the viewer's socket.
AckSource AcksOf(Viewer* v);

// A viewer for connection, as the opening attaches it (phase kOpening): it
// searches from the oldest frame, with nothing on its way. Null without
// memory.
Viewer* NewViewer(platform::Socket connection, int32_t channel, bool remote,
                  const StreamOptions& options, ViewerEnd onEnd, void* onEndArgument);

// Attach: counts the viewer on its channel, taking a ring from the pool for
// the channel's first viewer, under attachLock: the host's profile call
// sees the counts before it, its key-frame request after. False, with
// nothing counted, when the pool has no ring to give.
bool AttachViewer(Viewer* viewer);
// The host's key-frame procedure for channel, counted, while the host may be
// called; with no lock held, or the channel's attachLock where the protocol
// says so.
void AskForKeyFrame(int32_t channel);
// Detach: the counts taken away exactly once; the last viewer restores the
// channel's profile and gives the ring back.
void DetachViewer(Viewer* viewer);
// How a close ends the connection: kFlush lets the system send what it still
// holds, kReset drops it and resets the connection. Neither waits.
enum class CloseHow : uint8_t { kFlush, kReset };
// Whether a viewer that ends so has bytes worth a linger at its close: not
// when a send failed (the connection is gone), nor when nothing could be
// sent for the send time-out (reset at once), nor at the server's stop.
inline bool LingersAtClose(SessionEnd end) {
    return end != SessionEnd::kPhoneClosed && end != SessionEnd::kNoProgress &&
           end != SessionEnd::kShutdown;
}
// The close a viewer that does not linger gets.
inline CloseHow CloseAtOnce(SessionEnd end) {
    return end == SessionEnd::kNoProgress ? CloseHow::kReset : CloseHow::kFlush;
}
// Shuts the connection down and closes it, reports the session's end, gives
// the relay slot back and frees the viewer. The caller has dropped its image.
void CloseViewer(Viewer* viewer, CloseHow how);
