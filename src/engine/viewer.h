// An attached phone as the streaming engine keeps it: its stream state,
// where it is in the image and the reply it is sending, the commands it
// sent, and the host work it waits for. The opening thread makes it and
// hands it to its channel's sender; from then on the sender owns it, lends
// it to its channel's host lane while a step or command needs the host or a
// channel's attachLock (phase kLent), and hands it to the lane to be
// detached and closed at its end (kEnded). No lock: one thread holds it at a
// time, and the hand-overs between them are the mailboxes' locks.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "diag/log.h"
#include "engine/frame_image.h"
#include "engine/link_watch.h"
#include "engine/rate_control.h"
#include "engine/stream_commands.h"
#include "engine/viewer_report.h"
#include "platform/platform.h"
#include "wire/phone_messages.h"

// Called once when the viewer's connection has been closed (a relay slot's
// claim gives its slot back this way).
using ViewerEnd = void (*)(void* argument);

// Where a viewer is. Every way into a phase is an assignment of its name.
enum class Phase : uint8_t {
    kStreaming,  // in its sender's set: frames, commands and its passes
    kReplying,   // as streaming, with a command reply due once its frame is out
    kLeaving,    // a ChangeChannel's pause: its reply goes out, then it ends
    kLent,       // at a host lane for lendWork; in no set
    kEnded,      // handed on to be detached and closed
};

// Work that a host lane does for a viewer.
enum class LaneWork : uint8_t {
    kNone,
    kRateStep,  // the rate step of rateDue
    kGapStep,   // and the key-frame request after it
    kSetRate,   // RateRequest for the command's channel
    kGetRate,   // the command's channel's stream rate
    kDetach,    // the viewer's end: detach, then the close
    kClose,     // on the lane of closes: shut down, close, free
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
    int32_t setIndex;    // in the sender's set of the channel while in it
    uint32_t interest;   // what the sender's poller watches for
    uint64_t leaveAtMs;  // kLeaving: when its pause is over

    // What is on its way to the phone: the rest of a frame's image, or of a
    // command reply (below). A frame's bytes go first; a reply waits for them.
    FrameImage* image;
    uint32_t imageSent;
    uint32_t imageEnd;
    uint32_t replySent;
    uint32_t replyEnd;
    bool sentWhole;           // the last send of frames took all it was given

    // Its place in the stream; the sender's alone.
    StreamOptions options;
    int32_t readPos;
    uint32_t lastSequence;
    ReadMode readMode;
    uint8_t lastKind;
    int32_t idlePasses;
    int32_t commandCount;  // queued commands, below
    bool readsEnded;       // the phone closed its side, or a receive failed

    // Rate control's state; lent with the viewer.
    RateSession rate;
    // The frames the ring held when it joined, up to this sequence, are the
    // start it is given, not a lag: its passes step no rate until it has
    // them, or for kJoinCatchUpMs at most.
    uint32_t joinedAtSequence;
    uint64_t joinedAtMs;

    // Its link: what the socket took, what the phone acknowledged, whether
    // it is held back, when it last moved.
    LinkWatch link;

    // Host work.
    LaneWork lendWork;
    RateStepDue rateDue;
    float ratio;
    StreamCommand command;  // of kSetRate and kGetRate
    uint32_t answer;        // kGetRate's rate
    Viewer* next;           // in a sender's mailbox or a lane's queue

    // Fixed at the hand-over, for the end and the log.
    bool remote;
    bool relay;
    uint16_t peerPort;
    uint32_t peerAddress;
    ViewerEnd onEnd;
    void* onEndArgument;

    // Why it leaves, for the session-end line; the server's stop unless
    // something else ends it first. Lost frames get a line now and then.
    SessionEnd end;
    LogThrottle lossLine;

    // Commands read and not yet handled; handled between frames.
    StreamCommand commands[kQueuedCommands];
    MessageBuffer reply;
};

// Whether the rest of a frame's image or of a reply waits to be sent.
inline bool HasBytesDue(const Viewer* v) {
    return v->image != nullptr || v->replySent < v->replyEnd;
}

// A viewer for connection, as the opening attaches it: it searches from the
// oldest frame, with nothing on its way. Null without memory.
Viewer* NewViewer(platform::Socket connection, int32_t channel, bool remote,
                  const StreamOptions& options, ViewerEnd onEnd, void* onEndArgument);

// Attach: counts the viewer on its channel's ring, taking one from the pool
// for the channel's first viewer, with the host's profile and key-frame
// calls under attachLock. False, with nothing counted, when the pool has no
// ring to give.
bool AttachViewer(Viewer* viewer);
// The host's key-frame procedure for channel, counted, while the host may be
// called; with no lock held, or the channel's attachLock where the protocol
// says so.
void AskForKeyFrame(int32_t channel);
// Detach: the counts taken away exactly once; the last viewer restores the
// channel's profile and gives the ring back.
void DetachViewer(Viewer* viewer);
// Shuts the connection down and closes it, reports the session's end, gives
// the relay slot back and frees the viewer. A viewer that took nothing for
// the send time-out has nothing worth flushing: its close does not linger.
// Any other close lingers, blocking, as the connection's set-up asked.
void CloseViewer(Viewer* viewer);
