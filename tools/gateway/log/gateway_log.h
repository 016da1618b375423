// The gateway's log: one line per event on stdout, each opened by its UTC
// time to the millisecond and its kind ("access", "login", "limit";
// "source", "relay" and "publish" for the sources' and pushes' changes).
// Any thread may write; lines never interleave.
//
// No flood of outside events can fill the disk with it: every kind of line
// passes a throttle (a burst, then so many a second), and what a throttle
// leaves out is counted and written as a line of the same kind, "N lines
// left out of the log since TIME", before its next line or by
// FlushLeftOutLines. One lock guards the throttles and the writing.
#pragma once

#include <string>
#include <string_view>

// A throttle of its own for lines that outsiders can make many of (the
// refusals of a kind, wrong passwords), so that their flood leaves the other
// lines of their kind alone. Every line kind without one shares its kind's.
struct LogThrottle {
    const char* what;  // what the count of left-out lines counts: "refusals"
    int burst;         // lines written at once after a quiet spell
    int perSecond;     // and then so many a second
};

// Writes "2026-12-25T05:53:21.123Z kind: text", unless the kind's throttle
// leaves it out.
void GatewayLog(std::string_view kind, std::string_view text);
void GatewayLog(std::string_view kind, const LogThrottle& throttle, std::string_view text);

// Writes the counts of lines left out a second ago or longer (all: every
// count); the main loop calls it a few times a second, and once at the end.
void FlushLeftOutLines(bool all = false);

// Outside text (a path, a user name, a header) made safe for one line:
// printable ASCII kept, '"' and '\\' escaped, every other byte as \xHH, cut
// to limit bytes of the original with "..." after.
std::string LogText(std::string_view text, size_t limit = 200);

// The time as the log writes it.
std::string UtcTimestamp();
