// The senders: a few threads, each serving whole channels (channel c goes
// to sender c mod kSenders). A sender owns its viewers' sockets, in
// non-blocking mode, and waits on one poller for their readiness, for the
// intake's stored-frame wakes and for its 20 ms pass clock; it never sleeps
// and never calls the host. Each sender's lock guards only its mailboxes
// (viewers handed over, viewers given back) and whether its thread runs;
// it is taken alone.
#pragma once

#include <cstdint>

#include "session/viewer.h"

constexpr int32_t kSenders = 4;

// The pass clock's period: the command-poll cadence of a session's pass,
// which rate control's runs and the idle limit count in.
constexpr uint32_t kPassMs = 20;
// A viewer with bytes due that takes none for this long has stopped reading.
constexpr uint32_t kStalledSendMs = 5000;

// The sender of channel.
int32_t SenderOf(int32_t channel);

// Takes over an attached viewer, starting its sender's thread when it does
// not run. False when no thread could be made: the viewer stays the
// caller's.
bool HandOver(Viewer* viewer);

// A host lane gives a viewer back to its sender after its work.
void GiveBack(Viewer* viewer);

// Opens the senders' pollers and points every channel's stored-frame wake
// at its sender's. InitMobileDll calls it, with no library thread running.
void MakeSenders();
// Closes them again, and frees the spare images; DestroyMobileDll calls it
// once no library thread and no host call in the intake runs.
void DeleteSenders();
