// The sources' and outlets' log lines on standard output, each with its UTC
// time in front ("2026-12-25T06:45:48.123Z relay: ..."), one whole line per
// call from any thread.
#pragma once

#include <string>

void SourceLog(const std::string& line);
