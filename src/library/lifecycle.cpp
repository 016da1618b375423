// The application object, and InitMobileDll and DestroyMobileDll: make and
// take down the modules' state.
#include "library/lifecycle.h"

#include <atomic>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "buffering/intake_counters.h"
#include "buffering/ring_pool.h"
#include "diag/log.h"
#include "engine/host_lane.h"
#include "engine/rate_control.h"
#include "engine/sender.h"
#include "engine/viewer_report.h"
#include "library/drain_bound.h"
#include "listener/listener.h"
#include "relay/relay_queue.h"
#include "relay/relay_slots.h"
#include "state/server_state.h"

namespace {

// Made when the library is loaded. It makes the locks that must exist
// before InitMobileDll: relayQueueLock (the host may queue a relay request
// at any time) and relaySlotLock. It lives beside the exports that every
// host calls, so that a program linking the library's objects from an
// archive gets it too.
class CMobileApp {
public:
    CMobileApp() {
        MakeRelayQueueLock();
        MakeRelaySlotLock();
    }
};

CMobileApp theApp;

}  // namespace

void StopServer() {
    // serverRunning first: a dispatch tests it under the slot lock, so no
    // slot is claimed once the slots are emptied.
    serverState.stopCount.fetch_add(1, std::memory_order_seq_cst);
    serverState.serverRunning.store(0, std::memory_order_seq_cst);
    ClearRelaySlots();
    WakeSenders();
    WakeLanes();
}

namespace {

// DestroyMobileDll found a library thread still running past its bound and
// left rings, pool and locks standing for it. Host threads only.
bool teardownPending = false;

// From InitMobileDll's success to the next DestroyMobileDll. Host threads
// only.
bool started = false;

// The log's delivery thread is left out: it goes last, so that the drain's
// own line reaches the host.
bool AnythingRuns() {
    return platform::ActiveThreads() > LogDeliveryThreads() ||
           serverState.hostCalls.load(std::memory_order_seq_cst) > 0;
}

// True once no library thread, and no host thread inside a counted export,
// runs any more, within the drain bound.
bool ThreadsDrained() {
    const uint32_t bound = ThreadDrainBoundMs();
    for (uint32_t waited = 0; AnythingRuns(); waited += 10) {
        if (waited >= bound) return false;
        platform::SleepMs(10);
    }
    return true;
}

// Lets the library's threads see the stop and leave on their own before
// their sockets are shut down under them; ends as soon as none is left.
void StopPause() {
    const uint64_t end = platform::MonotonicMs() + kStopPauseMs;
    while (platform::ActiveThreads() > LogDeliveryThreads()) {
        const uint64_t now = platform::MonotonicMs();
        if (now >= end) return;
        platform::SleepMs(static_cast<uint32_t>(end - now < kPauseStepMs ? end - now : kPauseStepMs));
    }
}

// Gives back every attached ring, then frees the pool and deletes the locks
// that exist. No library thread may run.
void FreeState() {
    CloseStrandedViewers();
    RingPool* pool = channelTable.ringPool.load(std::memory_order_acquire);
    if (channelTable.locksMade) {
        for (Channel& channel : channelTable.channel) {
            platform::LockGuard hold(&channel.attachLock);
            DetachRing(channel);
            channel.ring.store(nullptr, std::memory_order_relaxed);
            SetViewerCounts(channel, 0, 0);
        }
    }
    if (pool != nullptr) {
        channelTable.ringPool.store(nullptr, std::memory_order_release);
        DestroyRings(pool);
        DeleteRingPool(pool);
    }
    DeleteSenders();
    DeleteLaneEvents();
    DeleteVerifyLock();
    DeleteRelayQueueLock();
    DeleteChannels();
    teardownPending = false;
}

// The delivery thread hands the host the last lines, then returns; a host
// procedure that does not return in this time is left running.
constexpr uint32_t kLogDrainMs = 2000;

// drained: no other library thread runs, so the wait lasts until the
// delivery thread has returned, not only until it has finished its work.
void StopLog(bool drained) {
    StopLogDelivery();
    for (uint32_t waited = 0; waited < kLogDrainMs; waited += 10) {
        if (LogDeliveryThreads() == 0 && (!drained || platform::ActiveThreads() == 0)) return;
        platform::SleepMs(10);
    }
}

// A start that fails tells the host why before it returns, as a stop does.
int32_t FailedStart(int32_t result) {
    StartLogDelivery();
    StopLog(true);
    return result;
}

}  // namespace

extern "C" MOBILE_API int32_t MOBILE_CALL InitMobileDll(void) {
    // Made again, the locks and rings would be pulled from under the phones
    // that watch now, and the new listener would find its port taken.
    if (started) {
        Log(LogKind::kLibrary, MOBILE_LOG_WARNING,
            "InitMobileDll: started already, nothing changed; DestroyMobileDll first");
        return MOBILE_INIT_ALREADY_STARTED;
    }
    if (teardownPending) {
        // The threads that held up the last DestroyMobileDll may still hold
        // these locks or read these rings: making them anew under their
        // feet would crash the host.
        if (AnythingRuns()) return MOBILE_INIT_STILL_STOPPING;
        FreeState();
    }
    // The host starts the sockets interface: without it no poller and no
    // listening socket could be had.
    if (!platform::SocketsStarted()) {
        Log(LogKind::kLibrary, MOBILE_LOG_ERROR,
            "InitMobileDll: Winsock is not started; the host calls WSAStartup first");
        return FailedStart(MOBILE_INIT_NO_WINSOCK);
    }
    RingPool* pool = NewRingPool();
    if (pool == nullptr) return MOBILE_INIT_NO_POOL;
    if (CreateRings(pool, kStartRings) != CreateResult::kCreated) {
        DeleteRingPool(pool);
        return MOBILE_INIT_NO_RINGS;
    }
    channelTable.ringPool.store(pool, std::memory_order_release);
    MakeChannels();
    MakeLaneEvents();
    if (!StartSenders()) {
        channelTable.ringPool.store(nullptr, std::memory_order_release);
        DestroyRings(pool);
        DeleteRingPool(pool);
        DeleteLaneEvents();
        DeleteChannels();
        Log(LogKind::kLibrary, MOBILE_LOG_ERROR, "InitMobileDll: no thread for the senders");
        return FailedStart(MOBILE_INIT_NO_THREAD);
    }
    MakeVerifyLock();
    // A DestroyMobileDll before this call deleted the one made at load.
    MakeRelayQueueLock();
    ClearRelayQueue();
    ClearRelaySlots();
    ResetRateControl();
    for (int32_t ch = 0; ch < kChannelTableSize; ++ch) {
        serverState.pcSubStreamConnect[ch].store(0, std::memory_order_relaxed);
        serverState.pictureHeight[ch].store(kDefaultPictureHeight, std::memory_order_relaxed);
        serverState.pictureWidth[ch].store(kDefaultPictureWidth, std::memory_order_relaxed);
    }
    ResetIntakeCounters();
    ResetViewerCounters();
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "InitMobileDll: %d channels",
        serverState.channelCount.load(std::memory_order_relaxed));
    serverState.hostOpen.store(1, std::memory_order_seq_cst);
    StartLogDelivery();
    StartListener();
    started = true;
    return MOBILE_INIT_OK;
}

extern "C" MOBILE_API int32_t MOBILE_CALL DestroyMobileDll(void) {
    started = false;
    const uint64_t start = platform::MonotonicMs();
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "DestroyMobileDll: stopping");
    StopServer();
    // Host calls from now on leave these locks alone; those inside are
    // waited for below.
    RetireVerifyLock();
    CloseRelayQueue();
    StopPause();
    // Threads blocked in a receive or send on a silent phone return now.
    platform::SocketShutdownAll();
    if (!ThreadsDrained()) {
        // A thread still runs in our code: freeing its ring or its lock would
        // crash the host, so the state is left in place for the next
        // InitMobileDll or DestroyMobileDll to finish.
        teardownPending = true;
        // The thread that comes back from its host procedure calls no other.
        serverState.hostOpen.store(0, std::memory_order_seq_cst);
        Log(LogKind::kLibrary, MOBILE_LOG_ERROR,
            "DestroyMobileDll: %d library threads still running after %u ms; state kept "
            "for the next call",
            platform::ActiveThreads() - LogDeliveryThreads(),
            static_cast<unsigned>(platform::MonotonicMs() - start));
        StopLog(false);
        return 0;
    }
    serverState.hostOpen.store(0, std::memory_order_seq_cst);
    FreeState();
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "DestroyMobileDll: stopped, drain took %u ms",
        static_cast<unsigned>(platform::MonotonicMs() - start));
    StopLog(true);
    return 0;
}
