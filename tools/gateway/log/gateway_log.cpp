// Timestamped log lines.
#include "gateway/log/gateway_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/mutex.h"

namespace {

using Steady = std::chrono::steady_clock;

// What a kind's lines share when the call names no throttle: access lines
// come with every request, so they get more room than the rarer kinds.
constexpr LogThrottle kAccessLines{"lines", 200, 50};
// Each kind without a throttle of its own gets 20 lines at once and then one every 200 ms. Both
// defaults count "lines"; the kind in the bucket's key keeps them apart.
constexpr LogThrottle kOtherLines{"lines", 20, 5};
constexpr auto kLeftOutLineGap = std::chrono::seconds(1);

// A token bucket: a written line costs one token, and time brings tokens back up to the burst.
// Buckets are not erased, so kinds and throttle names must come from a small fixed set, not from
// outside text.
struct Bucket {
    std::string kind;
    LogThrottle throttle;
    double tokens;
    Steady::time_point refilled;
    // While this is 0, the two firstLeftOut fields are stale and must not be read.
    uint64_t leftOut = 0;
    Steady::time_point firstLeftOut{};
    std::string firstLeftOutStamp;
};

struct LogState {
    Mutex lock;
    std::map<std::string, Bucket> buckets GUARDED_BY(lock);  // by kind and what

    void WriteLeftOut(Bucket* bucket, const std::string& stamp) REQUIRES(lock);
};

LogState& State() {
    static LogState state;
    return state;
}

// The line goes out in one fwrite under the caller's lock, and the flush makes it appear at once
// when stdout is a pipe or a file.
void Write(const std::string& stamp, std::string_view kind, std::string_view text) {
    const std::string line = stamp + " " + std::string(kind) + ": " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The count line takes no token, so it gets out even when the bucket is empty. Setting leftOut to
// 0 starts a new count with a new start time.
void LogState::WriteLeftOut(Bucket* bucket, const std::string& stamp) {
    Write(stamp, bucket->kind,
          std::to_string(bucket->leftOut) + " " + bucket->throttle.what +
              " left out of the log since " + bucket->firstLeftOutStamp);
    bucket->leftOut = 0;
}

void Log(std::string_view kind, const LogThrottle& throttle, std::string_view text) {
    const auto now = Steady::now();
    const std::string stamp = UtcTimestamp();
    std::string key(kind);
    // The zero byte keeps the two parts apart: without it, "a" with "bc" and "ab" with "c" would
    // share a bucket.
    key += '\0';
    key += throttle.what;
    LogState& state = State();
    MutexLock hold(state.lock);
    // A new bucket starts full. The first call with a key fixes its rates; a later call with the
    // same kind and name but other numbers still gets the first ones.
    auto [found, fresh] = state.buckets.try_emplace(
        key, Bucket{std::string(kind), throttle, static_cast<double>(throttle.burst), now, 0, {}, {}});
    Bucket& bucket = found->second;
    if (!fresh) {
        // Fractions add up: at 5 a second, 100 ms bring 0.5 token, so two such gaps pay for one
        // line.
        const double refill = std::chrono::duration<double>(now - bucket.refilled).count() *
                              bucket.throttle.perSecond;
        bucket.tokens = std::min<double>(bucket.throttle.burst, bucket.tokens + refill);
        bucket.refilled = now;
    }
    if (bucket.tokens < 1) {
        // Only the first line of a run sets the start that the count line reports.
        if (bucket.leftOut++ == 0) {
            bucket.firstLeftOut = now;
            bucket.firstLeftOutStamp = stamp;
        }
        return;
    }
    bucket.tokens -= 1;
    // The count comes before the line that got through, so the log reads in order of time.
    if (bucket.leftOut > 0) state.WriteLeftOut(&bucket, stamp);
    Write(stamp, kind, text);
}

}  // namespace

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

void GatewayLog(std::string_view kind, std::string_view text) {
    Log(kind, kind == "access" ? kAccessLines : kOtherLines, text);
}

void GatewayLog(std::string_view kind, const LogThrottle& throttle, std::string_view text) {
    Log(kind, throttle, text);
}

void FlushLeftOutLines(bool all) {
    const auto now = Steady::now();
    const std::string stamp = UtcTimestamp();
    LogState& state = State();
    MutexLock hold(state.lock);
    for (auto& [key, bucket] : state.buckets) {
        // The age is that of the first line left out, so a lasting flood still gets its count
        // written about once a second.
        if (bucket.leftOut > 0 && (all || now - bucket.firstLeftOut >= kLeftOutLineGap)) {
            state.WriteLeftOut(&bucket, stamp);
        }
    }
}

std::string LogText(std::string_view text, size_t limit) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        // Unsigned, because a plain char may be negative from 0x80 up and would print as more than
        // two hex digits.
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
