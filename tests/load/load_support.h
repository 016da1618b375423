// What the load programs share: a scratch directory for the host's files, a
// library serving on a free port, phones that attach and then only drain
// what comes, and the process's own figures (threads, descriptors, memory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "mobilestream.h"
#include "platform/platform.h"

namespace load {

// Threads and open descriptors (handles on Windows) of the whole process,
// its resident memory and the heap's bytes in use, in KiB; -1 where the
// system does not tell. The heap figure is the one that shows a leak: the
// resident one also holds what the C runtime keeps for reuse (freed heap,
// the stacks of ended threads).
struct ProcessFigures {
    int32_t libraryThreads;  // platform::ActiveThreads()
    int64_t threads;
    int64_t descriptors;
    int64_t residentKb;
    int64_t heapInUseKb;
};
ProcessFigures MeasureProcess();
// Raises the descriptor limit as far as the system allows.
void RaiseDescriptorLimit();

// Moves the process into a fresh directory with its own registry file.
bool EnterScratchDirectory();
void LeaveScratchDirectory();

// A port nothing listens on now.
uint16_t FreePort();

// Writes the host's configuration file with this port, starts the library
// and waits until it serves; false when it does not within 5 s.
bool StartServing(uint16_t port, int32_t channels);

// Polls done() every 5 ms up to boundMs; the last answer.
template <typename Done>
bool WaitFor(Done done, uint32_t boundMs) {
    for (uint32_t waited = 0; !done() && waited < boundMs; waited += 5) platform::SleepMs(5);
    return done();
}

uint32_t Viewers(int32_t channel);

// Three relay endpoints on 127.0.0.1: one that accepts, answers the
// registration and hangs up, one that listens but never accepts (a worker
// waits out its time-out there), and a port where nothing listens.
class RelayEndpoints {
public:
    RelayEndpoints();
    ~RelayEndpoints();
    RelayEndpoints(const RelayEndpoints&) = delete;
    RelayEndpoints& operator=(const RelayEndpoints&) = delete;
    // Queues a relay request for channel to endpoint (0 accepting, 1 never
    // accepting, 2 refusing) through Mobile_SetMobileRelayReq.
    void Request(int endpoint, int32_t channel);
    uint64_t answered() const;

private:
    struct State;
    State* state_;
};

// A phone that opens a channel, sends its start, and from then on only
// drains the connection without blocking. It owns its socket.
class DrainingPhone {
public:
    DrainingPhone() = default;
    ~DrainingPhone() { Leave(); }
    DrainingPhone(const DrainingPhone&) = delete;
    DrainingPhone& operator=(const DrainingPhone&) = delete;

    // Connects from 127.0.0.1 (local) or 127.1.0.1 (remote); true once the
    // open reply came and the start went out.
    bool Attach(uint16_t port, int32_t channel, bool remote);
    // Reads whatever has arrived; false once the server closed the connection.
    bool Drain();
    // Closes the connection; the server detaches at its next send.
    void Leave();
    // A whole login connection: request, reply, close.
    static bool LogIn(uint16_t port);

    bool attached() const { return socket_ != platform::kInvalidSocket; }
    int32_t channel() const { return channel_; }
    uint64_t bytes() const { return bytes_; }

private:
    platform::Socket socket_ = platform::kInvalidSocket;
    int32_t channel_ = -1;
    uint64_t bytes_ = 0;
};

}  // namespace load
