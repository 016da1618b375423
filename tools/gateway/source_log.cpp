// Time-stamped log lines.
#include "gateway/source_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

void SourceLog(const std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
    // One call for the whole line, so that lines of two threads never mix.
    std::printf("%s.%03dZ %s\n", stamp, static_cast<int>(millis), line.c_str());
    std::fflush(stdout);
}
