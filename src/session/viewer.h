// An attached phone as the streaming engine keeps it: today's session
// variables, where it is in the image and the reply it is sending, the
// commands it sent, and the host work it waits for. The opening thread
// makes it and hands it to its channel's sender; from then on the sender
// owns it, and lends it to a host lane while a step or command there needs
// the host or a channel's attachLock (work is not kNone). The lane that
// runs kEnd detaches, closes and frees it.
#pragma once

#include <cstdint>

#include "buffering/frame_ring.h"
#include "diag/log.h"
#include "platform/platform.h"
#include "session/frame_image.h"
#include "session/phone_protocol.h"
#include "session/rate_control.h"
#include "session/viewer_report.h"

// Called once when the viewer's connection has been closed (a relay slot's
// claim gives its slot back this way).
using ViewerEnd = void (*)(void* argument);

// Work that a host lane does for a viewer.
enum class LaneWork : uint8_t {
    kNone,
    kBacklogStep,
    kCalmStep,
    kGapStep,    // and the key-frame request after it
    kSetRate,    // RateRequest for the command's channel
    kGetRate,    // the command's channel's stream rate
    kEnd,        // detach, close, free
};

constexpr int32_t kQueuedCommands = 4;

struct Viewer {
    // What a sender looks at for every frame comes first, so that walking a
    // channel's viewers touches one or two cache lines of each; the reply
    // and the queued commands, bulky and rarely used, come last.

    // Fixed at the hand-over.
    platform::Socket connection;
    int32_t channel;
    int32_t senderIndex;    // in the sender's list of the channel
    uint32_t interest;      // what the sender's poller watches for
    uint64_t leaveAtMs;     // after a valid ChangeChannel: when to detach

    // What is on its way to the phone: the rest of a frame's image, or of a
    // command reply (below). A frame's bytes go first; a reply waits for them.
    FrameImage* image;
    uint32_t imageSent;
    uint32_t imageEnd;
    uint32_t replySent;
    uint32_t replyEnd;
    uint64_t stalledSinceMs;  // last time bytes moved while some were due
    bool sentWhole;           // the last send of frames took all it was given

    // The session's stream state; the sender's alone.
    StreamOptions options;
    int32_t readPos;
    uint32_t lastSequence;
    ReadMode readMode;
    uint8_t lastKind;
    int32_t idlePasses;
    int32_t commandCount;   // queued commands, below
    bool readsEnded;        // the phone closed its side, or a receive failed

    // Rate control's state; lent with the viewer while work is not kNone.
    RateSession rate;

    // Host work.
    LaneWork work;
    float ratio;
    StreamCommand command;  // of kSetRate and kGetRate
    uint32_t answer;        // kGetRate's rate
    Viewer* next;           // in a sender's or a lane's queue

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

// A viewer for connection, set as Attach leaves a session: search from the
// oldest frame, nothing on its way. Null without memory.
Viewer* NewViewer(platform::Socket connection, int32_t channel, bool remote,
                  const StreamOptions& options, ViewerEnd onEnd, void* onEndArgument);

// Attach: counts the viewer on its channel's ring, taking one from the pool
// for the channel's first viewer, with the host's profile and key-frame
// calls under attachLock. False, with nothing counted, when the pool has no
// ring to give.
bool AttachViewer(Viewer* viewer);
// The host's key-frame procedure for channel, counted; with no lock held, or
// the channel's attachLock where the protocol says so.
void AskForKeyFrame(int32_t channel);
// Detach: the counts taken away exactly once; the last viewer restores the
// channel's profile and gives the ring back.
void DetachViewer(Viewer* viewer);
// Shuts the connection down and closes it, reports the session's end, gives
// the relay slot back and frees the viewer.
void CloseViewer(Viewer* viewer);
