// The log queue, its rate windows and its delivery thread.
#include "diag/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Carries log lines from any thread to the host's procedure without making the logging thread wait
// for the host. Log formats a line, counts it against its kind's one-second window and puts it in
// a fixed circular queue; one background thread empties the queue in batches and calls the
// procedure with no lock held. That thread runs while delivery is allowed and a procedure is set,
// so SetLogProc and StartLogDelivery may come in either order. What the windows hold back or a
// full queue loses is counted and reported as a line of its own.
constexpr uint64_t kWindowMs = 1000;
constexpr uint32_t kDeliveryPassMs = 20;
constexpr uint32_t kBatchLines = 8;

const char* const kKindNames[] = {
    "library", "listener", "login", "open", "session end", "slow viewer", "rate", "relay",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == static_cast<size_t>(LogKind::kCount),
              "a name for every kind");

struct QueuedLine {
    int32_t level;
    char text[kLogLineSize];
};

// One second of one kind: lines passed on, and those held back with the
// most severe level among them.
struct KindWindow {
    uint64_t startMs;
    uint32_t passed;
    uint32_t held;
    int32_t heldLevel;
    bool open;
};

// The waiting lines start at first and wrap round the array; the next free place is (first +
// count) % kLogQueueLines.
struct LogState {
    platform::Lock lock;
    QueuedLine lines[kLogQueueLines] GUARDED_BY(lock);
    uint32_t first GUARDED_BY(lock);
    uint32_t count GUARDED_BY(lock);
    uint32_t lost GUARDED_BY(lock);  // lines that met a full queue
    int32_t lostLevel GUARDED_BY(lock);
    KindWindow windows[static_cast<size_t>(LogKind::kCount)] GUARDED_BY(lock);
};

LogState logState;

// Its constructor makes the lock during static initialisation, after logState because it is
// defined below it, so Log needs no setup call.
struct LogLockMaker {
    LogLockMaker() { platform::LockInit(&logState.lock); }
};
LogLockMaker logLockMaker;

std::atomic<MobileLogProc> logProc{nullptr};
std::atomic<int32_t> logLevel{MOBILE_LOG_OFF};
// Between InitMobileDll and DestroyMobileDll.
std::atomic<bool> deliveryAllowed{false};

// Idle means no thread is responsible for delivery, running that one is, stopping that it is on
// its last pass and can still be called back. Changes that could race use compare-exchange, so two
// callers cannot both start a thread.
enum : int32_t { kThreadIdle, kThreadRunning, kThreadStopping };
std::atomic<int32_t> threadState{kThreadIdle};

// Lower numbers are more severe, as the range test in Enabled shows.
int32_t MoreSevere(int32_t a, int32_t b) { return a < b ? a : b; }

void Enqueue(int32_t level, const char* text) REQUIRES(logState.lock) {
    // A full queue keeps its older lines and drops the new one. The first loss since the last
    // report sets lostLevel afresh; later ones can only make it more severe.
    if (logState.count == kLogQueueLines) {
        logState.lostLevel = logState.lost == 0 ? level : MoreSevere(logState.lostLevel, level);
        ++logState.lost;
        return;
    }
    QueuedLine& line = logState.lines[(logState.first + logState.count) % kLogQueueLines];
    line.level = level;
    std::snprintf(line.text, sizeof(line.text), "%s", text);
    ++logState.count;
}

// Ends the window of kind when its second is over (or at once when forced),
// queueing the summary of what it held back.
void CloseWindow(size_t kind, uint64_t nowMs, bool force) REQUIRES(logState.lock) {
    KindWindow& window = logState.windows[kind];
    // A window opened at 5000 ms is still open at 5999 and closes at 6000. Callers read the clock
    // while holding the lock, so nowMs cannot lie before startMs and the unsigned difference
    // cannot wrap.
    if (!window.open || (!force && nowMs - window.startMs < kWindowMs)) return;
    if (window.held > 0) {
        char text[kLogLineSize];
        std::snprintf(text, sizeof(text), "log: %u %s lines held back in one second",
                      window.held, kKindNames[kind]);
        // The summary goes straight to the queue, so it does not count against its kind's limit.
        Enqueue(window.heldLevel, text);
    }
    window = KindWindow{};
}

bool Enabled(int32_t level, MobileLogProc proc, int32_t wanted) {
    return proc != nullptr && level >= MOBILE_LOG_ERROR && level <= wanted;
}

// Takes up to kBatchLines waiting lines, and the report of lost lines once
// the queue has room again. Returns the number taken.
uint32_t TakeBatch(QueuedLine (&batch)[kBatchLines], bool closeAll) {
    platform::LockGuard hold(&logState.lock);
    const uint64_t now = platform::MonotonicMs();
    // Log closes a window only when another line of that kind arrives; this pass brings out the
    // summary of a kind that has gone quiet.
    for (size_t kind = 0; kind < static_cast<size_t>(LogKind::kCount); ++kind) {
        CloseWindow(kind, now, closeAll);
    }
    uint32_t taken = 0;
    while (taken < kBatchLines && logState.count > 0) {
        batch[taken++] = logState.lines[logState.first];
        logState.first = (logState.first + 1) % kLogQueueLines;
        --logState.count;
    }
    // The report needs a free place in the batch, not in the queue. With 8 lines waiting and 3
    // lost, the first batch is full and the report comes alone in the next.
    if (taken < kBatchLines && logState.count == 0 && logState.lost > 0) {
        batch[taken].level = logState.lostLevel;
        std::snprintf(batch[taken].text, sizeof(batch[taken].text),
                      "log: %u lines lost, the queue was full", logState.lost);
        ++taken;
        logState.lost = 0;
    }
    return taken;
}

// Hands every waiting line to the host, with no lock held. Lines of a level
// the host no longer wants, or with no procedure set, go unread.
void DeliverWaiting(bool closeAll) {
    QueuedLine batch[kBatchLines];
    for (;;) {
        const uint32_t taken = TakeBatch(batch, closeAll);
        if (taken == 0) return;
        for (uint32_t i = 0; i < taken; ++i) {
            // Read again for every line, so a change of procedure or level takes effect within a
            // batch. As no lock is held, the procedure may itself cause new log lines.
            const MobileLogProc proc = logProc.load(std::memory_order_acquire);
            if (Enabled(batch[i].level, proc, logLevel.load(std::memory_order_relaxed))) {
                proc(batch[i].level, batch[i].text);
            }
        }
    }
}

bool DeliveryWanted() {
    return deliveryAllowed.load(std::memory_order_seq_cst) &&
           logProc.load(std::memory_order_seq_cst) != nullptr;
}

void DeliveryThread(void*) {
    for (;;) {
        int32_t running = kThreadRunning;
        // Succeeds only from running, so it changes nothing if StopLogDelivery has already asked
        // for the stop.
        if (!DeliveryWanted()) threadState.compare_exchange_strong(running, kThreadStopping);
        if (threadState.load(std::memory_order_seq_cst) != kThreadStopping) {
            DeliverWaiting(false);
            platform::SleepMs(kDeliveryPassMs);
            continue;
        }
        // The last pass closes every window early, so counts of held lines are not left behind.
        DeliverWaiting(true);
        int32_t stopping = kThreadStopping;
        if (!threadState.compare_exchange_strong(stopping, kThreadIdle)) continue;  // revived
        // A procedure set while this thread was stopping may have found it
        // still running and started no other.
        int32_t idle = kThreadIdle;
        // The thread takes the role back only if it is still free; if another caller has claimed
        // it meanwhile, this one ends and a single thread remains.
        if (!DeliveryWanted() || !threadState.compare_exchange_strong(idle, kThreadRunning)) {
            return;
        }
    }
}

void EnsureDeliveryThread() {
    if (!DeliveryWanted()) return;
    for (;;) {
        int32_t state = threadState.load(std::memory_order_seq_cst);
        if (state == kThreadRunning) return;
        // A successful exchange leaves the previous value in state, which the next lines depend
        // on: stopping means a live thread that will notice the change, idle means one must be
        // started. A failed exchange means the state moved, so it is read again.
        if (!threadState.compare_exchange_strong(state, kThreadRunning)) continue;
        if (state == kThreadStopping) return;  // that thread goes on
        if (!platform::StartThread(DeliveryThread, nullptr)) {
            // Back to idle, so that a later call can try again.
            threadState.store(kThreadIdle, std::memory_order_seq_cst);
        }
        return;
    }
}

}  // namespace

bool LogWanted(int32_t level) {
    return Enabled(level, logProc.load(std::memory_order_relaxed),
                   logLevel.load(std::memory_order_relaxed));
}

void Log(LogKind kind, int32_t level, const char* format, ...) {
    // The kind is checked before it serves as an index into the windows and names. Formatting then
    // happens before the lock is taken, to keep the hold short.
    if (!LogWanted(level) || kind >= LogKind::kCount) return;
    char text[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    const size_t k = static_cast<size_t>(kind);
    platform::LockGuard hold(&logState.lock);
    const uint64_t now = platform::MonotonicMs();
    // An expired window is closed first, so its summary is queued ahead of the new line and this
    // line opens a fresh second.
    CloseWindow(k, now, false);
    KindWindow& window = logState.windows[k];
    if (!window.open) {
        window.open = true;
        window.startMs = now;
    }
    if (window.passed >= kLogLinesPerSecond) {
        window.heldLevel = window.held == 0 ? level : MoreSevere(window.heldLevel, level);
        ++window.held;
        return;
    }
    ++window.passed;
    Enqueue(level, text);
}

void SetLogProc(MobileLogProc proc, int32_t level) {
    if (level > MOBILE_LOG_DEBUG) level = MOBILE_LOG_DEBUG;
    // The level is stored before the procedure, so a delivery that sees the new procedure also
    // sees a level at least as recent.
    logLevel.store(level, std::memory_order_seq_cst);
    logProc.store(level > MOBILE_LOG_OFF ? proc : nullptr, std::memory_order_seq_cst);
    EnsureDeliveryThread();
}

void StartLogDelivery() {
    deliveryAllowed.store(true, std::memory_order_seq_cst);
    EnsureDeliveryThread();
}

void StopLogDelivery() {
    deliveryAllowed.store(false, std::memory_order_seq_cst);
    int32_t running = kThreadRunning;
    // Only asks for the stop and does not wait: the thread still makes its last pass.
    // LogDeliveryThreads returns 1 until that pass is over.
    threadState.compare_exchange_strong(running, kThreadStopping);
}

int32_t LogDeliveryThreads() {
    return threadState.load(std::memory_order_seq_cst) != kThreadIdle ? 1 : 0;
}

void EscapeText(char* dst, size_t dstSize, const char* src, size_t srcMax) {
    if (dstSize == 0) return;
    size_t out = 0;
    for (size_t i = 0; src != nullptr && i < srcMax && src[i] != '\0'; ++i) {
        // Unsigned, so that a byte such as 0xC3 prints as \xC3 and not as a sign-extended number.
        const auto byte = static_cast<uint8_t>(src[i]);
        char piece[5];
        if (byte == '"' || byte == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(byte);
            piece[2] = '\0';
        } else if (byte < 0x20 || byte > 0x7E) {
            std::snprintf(piece, sizeof(piece), "\\x%02X", byte);
        } else {
            piece[0] = static_cast<char>(byte);
            piece[1] = '\0';
        }
        const size_t length = std::strlen(piece);
        // Stops before a piece that would not fit whole with the terminator, so no escape is cut.
        // With dstSize 5, a four-character escape fits at out = 0 but not at out = 1.
        if (out + length >= dstSize) break;
        std::memcpy(dst + out, piece, length);
        out += length;
    }
    dst[out] = '\0';
}

void FormatAddress(char (&dst)[kAddressTextSize], uint32_t address, uint16_t port) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));  // network order: first byte first
    // The port is printed as the number it is, so it must arrive in host order, unlike the
    // address.
    std::snprintf(dst, sizeof(dst), "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                  static_cast<unsigned>(port));
}

bool LogThrottleDue(LogThrottle* throttle, uint64_t nowMs, uint64_t periodMs, uint64_t amount,
                    uint64_t* amountInLine) {
    // Amounts from calls that are not due add up for the next line. With a period of 1000, 3 at
    // time 0 is due at once and reports 3; 2 at 400 is not due and leaves amountInLine alone; 5 at
    // 1000 reports 7. There is no lock here, so calls on one throttle must not overlap.
    throttle->pending += amount;
    if (throttle->started && nowMs - throttle->lastMs < periodMs) return false;
    throttle->started = true;
    throttle->lastMs = nowMs;
    *amountInLine = throttle->pending;
    throttle->pending = 0;
    return true;
}
