// The library's log: lines of every layer wait in a bounded queue and reach
// the host's log procedure from a delivery thread of their own, so that no
// host code runs under a library lock or inside an export. The queue and the
// per-kind rate windows are guarded by logLock, a leaf lock: any lock may be
// held around Log, none is taken inside it, and it is never held while the
// host's procedure runs. logLock is made at load and kept until unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mobilestream.h"

#if defined(__GNUC__)
#define MS_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define MS_PRINTF_FORMAT(f, a)
#endif

// What a line is about. Each kind has its own budget of lines per second, so
// a flood of one kind of event neither drowns the others nor loads the host.
enum class LogKind : uint8_t {
    kLibrary,     // InitMobileDll, DestroyMobileDll, the log's own summaries
    kListener,    // serving, bind failures and retries
    kLogin,       // login verdicts
    kOpen,        // opens refused, openings that failed
    kSessionEnd,  // why a viewer's session ended
    kSlowViewer,  // frames lost by viewers that fell behind
    kRate,        // quality level changes
    kRelay,       // relay requests, connects, registrations, relay sessions
    kCount
};

// The lines of one kind that Log passes on in one second.
constexpr uint32_t kLogLinesPerSecond = 20;
// The longest line, terminating zero included; longer ones are cut.
constexpr size_t kLogLineSize = 240;
// Lines waiting for the delivery thread at most.
constexpr uint32_t kLogQueueLines = 128;

// True when a line of this level would reach the host now: lets a caller skip
// the work of a line nobody reads.
bool LogWanted(int32_t level);

// Queues one line of the given level and kind, unless its level is not
// wanted, its kind's budget for this second is spent (it is counted and
// summarised), or the queue is full (counted and reported once room
// returns). Never blocks beyond logLock, never calls the host.
void Log(LogKind kind, int32_t level, const char* format, ...) MS_PRINTF_FORMAT(3, 4);

// Mobile_SetLogProc's work: stores the procedure and level, and starts the
// delivery thread when the library is running and a procedure is set.
void SetLogProc(MobileLogProc proc, int32_t level);

// InitMobileDll allows delivery and starts the thread when a procedure is set.
void StartLogDelivery();
// DestroyMobileDll's last step: the thread delivers what waits, held-back
// summaries included, and returns. Does not wait for it.
void StopLogDelivery();
// 1 while a delivery thread is running, else 0: DestroyMobileDll's drain
// leaves it to the end, so that the drain's own line still reaches the host.
int32_t LogDeliveryThreads();

// Copies at most srcMax bytes of src, up to its first zero, into dst as
// printable ASCII: a quote, a backslash and every byte outside 0x20..0x7E
// are written as backslash escapes (\xHH for the bytes). dst always ends in
// a zero; an escape that does not fit is left out whole.
void EscapeText(char* dst, size_t dstSize, const char* src, size_t srcMax);

// "a.b.c.d:port" of an address in network byte order.
constexpr size_t kAddressTextSize = 22;
void FormatAddress(char (&dst)[kAddressTextSize], uint32_t address, uint16_t port);

// A limit of one line per period for one thing (a viewer), with the count of
// what happened since its last line: Due adds amount, says whether a line is
// due now and then hands back the amount that line stands for.
struct LogThrottle {
    uint64_t lastMs;
    uint64_t pending;
    bool started;
};
bool LogThrottleDue(LogThrottle* throttle, uint64_t nowMs, uint64_t periodMs, uint64_t amount,
                    uint64_t* amountInLine);
