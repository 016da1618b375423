// Clang's thread-safety attributes behind short macros; empty on other
// compilers. The Clang build with -Wthread-safety checks every lock contract
// written with them, and the library's lock order, below, is written here
// once.
//
// The lock order. A thread may take a lock while it holds only locks above
// it in this list, never one above a lock it holds:
//   1. a channel's attachLock (buffering/channel_table.h): at most one
//      channel's at a time. The host's procedures for that channel run
//      under it (its sub-stream and key-frame procedures, from the attach,
//      the rate steps and commands on the channel's lane, and the detach).
//   2. the ring pool's lock (buffering/ring_pool.h), inside the attachLock
//      of the channel that takes or gives back a ring, or alone at start and
//      stop.
//   3. a ring's frameLock (buffering/frame_ring.h), inside the attachLock of
//      its channel (the intake's store), inside the pool's lock (a start
//      ring's reset), or alone (every read).
//   4. the log's lock (diag/log.cpp): any thread may log under the locks
//      above, and the log takes none inside it.
// Each of these is taken alone, with no other library lock held, and takes
// none inside it: each sender's mailbox lock (engine/sender.cpp), each host
// lane's lock (engine/host_lane.cpp), verifyLock (access/login_verify.h),
// relayQueueLock (relay/relay_queue.h), relaySlotLock (relay/relay_slots.h).
// The platform's own locks are innermost, under any of the above, and hold
// none: the table of open sockets (platform/socket_table.cpp), an event's
// mutex, the settings file's write lock.
// No lock is held while sending or receiving on a socket, and no host
// procedure is called under any lock but its channel's attachLock.
#pragma once

#if defined(__clang__)
#define MS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MS_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MS_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MS_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MS_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) MS_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) MS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MS_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MS_THREAD_ATTRIBUTE(no_thread_safety_analysis)
