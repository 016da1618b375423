// Viewer counters and session-end lines.
#include "engine/viewer_report.h"

#include "diag/log.h"

// Keeps counts per channel and writes one line for an ended session. The counters are separate
// relaxed atomics, so a reader gets no common snapshot: frames may already be counted while their
// bytes are not. ReportSessionEnd first counts a no-progress end, then has LineOf turn the reason
// into a level and a text for the log.
ViewerCounters viewerCounters[kChannelTableSize];

// Clears one field at a time; a counter added to the struct needs its own line here.
void ResetViewerCounters() {
    for (ViewerCounters& c : viewerCounters) {
        c.framesSent.store(0, std::memory_order_relaxed);
        c.bytesSent.store(0, std::memory_order_relaxed);
        c.framesLost.store(0, std::memory_order_relaxed);
        c.viewersDetached.store(0, std::memory_order_relaxed);
        c.keyFrameRequests.store(0, std::memory_order_relaxed);
    }
}

namespace {

struct EndLine {
    int32_t level;
    const char* text;
};

// The phone's own doing is ordinary; the library's limits are worth a
// warning, since they hint at a network or a pool too small.
EndLine LineOf(SessionEnd reason) {
    switch (reason) {
        case SessionEnd::kPhoneClosed: return {MOBILE_LOG_INFO, "the phone closed the connection"};
        case SessionEnd::kNoProgress: return {MOBILE_LOG_WARNING, "no progress for 5 s"};
        case SessionEnd::kIdleLimit: return {MOBILE_LOG_WARNING, "no frame to send within the idle limit"};
        case SessionEnd::kChangeChannel: return {MOBILE_LOG_INFO, "ChangeChannel"};
        case SessionEnd::kNoRing: return {MOBILE_LOG_ERROR, "no ring in the pool"};
        case SessionEnd::kShutdown: return {MOBILE_LOG_INFO, "shutdown"};
        case SessionEnd::kNoThread: return {MOBILE_LOG_ERROR, "no thread for the host's work"};
    }
    // Reached only by a value outside the enumeration, as each named reason returns above.
    return {MOBILE_LOG_INFO, "ended"};
}

}  // namespace

void ReportSessionEnd(int32_t channel, uint32_t address, uint16_t port, bool relay,
                      SessionEnd reason) {
    // Counted ahead of the level check, so the statistics do not depend on what the log lets
    // through.
    if (reason == SessionEnd::kNoProgress) {
        CountViewer(channel, &ViewerCounters::viewersDetached);
    }
    const EndLine line = LineOf(reason);
    if (!LogWanted(line.level)) return;
    char peer[kAddressTextSize];
    FormatAddress(peer, address, port);
    Log(LogKind::kSessionEnd, line.level, "session end: channel %d, %s %s: %s", channel,
        relay ? "relay" : "phone", peer, line.text);
}
