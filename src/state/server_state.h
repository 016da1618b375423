// The process-wide state that every layer reads: the serving flag, the
// host's settings and per-channel tables, the host's procedures. Each member
// is an atomic read and written with single loads and stores, no lock.
// Every module keeps the rest of its state beside its own locks: the
// channels with their rings and locks in buffering/channel_table.h, the
// profile table in engine/rate_control.h, the relay queue and worker slots
// in relay/, the user-file lock in access/login_verify.h.
// The lock order of them all is in platform/thread_annotations.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "mobilestream.h"

constexpr int32_t kMaxChannels = 64;       // rings and locks
constexpr int32_t kChannelTableSize = 36;  // picture sizes, levels, PC flags
constexpr uint32_t kDefaultPictureWidth = 352;
constexpr uint32_t kDefaultPictureHeight = 288;

struct ServerState {
    std::atomic<int32_t> channelCount;
    std::atomic<int32_t> serverRunning;  // 0 or 1
    // StopServer calls so far, so that a listener still setting up when the
    // server is stopped does not start serving afterwards.
    std::atomic<uint32_t> stopCount;
    // Host threads inside MobilePutSubFrame, MobileVerify or
    // Mobile_SetMobileRelayReq now; DestroyMobileDll waits for them to leave
    // before it frees what they may use.
    std::atomic<int32_t> hostCalls;
    // 1 from InitMobileDll until DestroyMobileDll returns: library threads
    // call the host's procedures only while it is 1, so a thread that comes
    // back from a procedure that outlived DestroyMobileDll calls no other.
    std::atomic<int32_t> hostOpen;
    std::atomic<uint32_t> pictureWidth[kChannelTableSize];
    std::atomic<uint32_t> pictureHeight[kChannelTableSize];
    std::atomic<int32_t> pcSubStreamConnect[kChannelTableSize];
    std::atomic<IBPSubStreamProc> ibpSubStreamProc;
    std::atomic<MakeIFrameProc> makeIFrameProc;
};

extern ServerState serverState;

// Counts the calling host thread in hostCalls for its scope. A call that
// then finds its module closed by DestroyMobileDll touches none of its locks;
// one that finds it open is waited for.
class HostCall {
public:
    HostCall() { serverState.hostCalls.fetch_add(1, std::memory_order_seq_cst); }
    ~HostCall() { serverState.hostCalls.fetch_sub(1, std::memory_order_release); }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

inline bool Running() { return serverState.serverRunning.load(std::memory_order_relaxed) == 1; }

// Whether a library thread may call one of the host's procedures now.
inline bool HostOpen() { return serverState.hostOpen.load(std::memory_order_seq_cst) == 1; }

// A channel that has an entry in the 36-entry tables. Channels from 36 up
// are never served, even when channelCount is set above 36: the library
// keeps no picture size, level or PC flag for them.
inline bool HasChannelEntry(int32_t channel) { return channel >= 0 && channel < kChannelTableSize; }

// A channel that phones may open: below channelCount and with table entries.
inline bool IsServedChannel(int32_t channel) {
    return HasChannelEntry(channel) &&
           channel < serverState.channelCount.load(std::memory_order_relaxed);
}
