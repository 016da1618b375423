// The gateway's log: one line per event on stdout, each opened by its UTC
// time to the millisecond and its kind ("access", "login", "limit",
// "source"). Any thread may write; lines never interleave.
#pragma once

#include <string>
#include <string_view>

// Writes "2026-12-25T05:53:21.123Z kind: text".
void GatewayLog(std::string_view kind, std::string_view text);

// Outside text (a path, a user name, a header) made safe for one line:
// printable ASCII kept, '"' and '\\' escaped, every other byte as \xHH, cut
// to limit bytes of the original with "..." after.
std::string LogText(std::string_view text, size_t limit = 200);

// The time as the log writes it.
std::string UtcTimestamp();
