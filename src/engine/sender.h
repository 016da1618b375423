// The senders: a few threads, each serving whole channels (channel c goes
// to sender c mod kSenders, until it has many viewers; then its further
// viewers go to the sender that holds the fewest), alive from InitMobileDll
// to DestroyMobileDll.
// A sender owns its viewers' sockets, in non-blocking mode, and waits on one
// poller for their readiness, for the intake's stored-frame wakes and for
// its 20 ms pass clock; it never sleeps and never calls the host. Each
// sender's lock guards only its mailboxes (viewers handed over, viewers
// given back) and whether its thread runs; it is taken alone.
#pragma once

#include <cstdint>

#include "engine/viewer.h"

constexpr int32_t kSenders = 4;

// The pass clock's period, which rate control's runs and the idle limit
// count in: the protocol's 20 ms command poll.
constexpr uint32_t kPassMs = 20;

// The home sender of channel.
int32_t SenderOf(int32_t channel);

// Opens the senders' pollers, points every channel's stored-frame wake at
// its sender's and starts their threads. InitMobileDll calls it, with no
// library thread running. False when a poller or a thread could not be had:
// nothing is left behind then.
bool StartSenders();
// Wakes the senders to see the server's stop; each ends once every viewer
// it holds or lent is gone. StopServer calls it.
void WakeSenders();
// Closes the pollers and frees the spare images; DestroyMobileDll calls it
// once no library thread and no host call in the intake runs.
void DeleteSenders();

// Takes over an attached viewer. False when its sender does not run: the
// viewer stays the caller's.
bool HandOver(Viewer* viewer);
