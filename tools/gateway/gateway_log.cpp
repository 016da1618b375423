// Timestamped log lines.
#include "gateway/gateway_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// A local static is built on first use, and safely so with several threads, so a line logged
// during static initialization finds the lock ready.
std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // Seconds and milliseconds come from one clock reading, so the fraction belongs to the second
    // printed.
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's struct, where gmtime shares one, so threads need no lock for the
    // timestamp.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

void GatewayLog(std::string_view kind, std::string_view text) {
    // Put together before the lock is taken, so writers hold it only for output; two threads'
    // lines may therefore appear slightly out of time order.
    const std::string line =
        UtcTimestamp() + " " + std::string(kind) + ": " + std::string(text) + "\n";
    std::lock_guard<std::mutex> hold(LogLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A piped stdout is fully buffered; without the flush, lines would arrive late or be lost in a
    // crash.
    std::fflush(stdout);
}

// The limit counts input bytes. An escaped byte takes four characters, so 200 bytes can become
// 800, plus the dots.
std::string LogText(std::string_view text, size_t limit) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}
