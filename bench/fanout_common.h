// Shared by the fan-out benchmark's Linux programs (host, floors, RTSP peer,
// load client): the monotonic clock, the control line that reports a
// server's CPU, memory, threads and descriptors, and a latency histogram;
// with the stamp and the frame file of fanout_frames.h.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fanout_frames.h"

namespace fanout {

inline int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void SleepUntilNs(int64_t deadline) {
    timespec ts;
    ts.tv_sec = deadline / 1000000000;
    ts.tv_nsec = deadline % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// ---- Process figures and the control line ---------------------------------
struct ProcessFigures {
    int64_t cpuUs;
    int64_t rssKb;
    int32_t threads;
    int32_t fds;
    // Threads the server has started since it began; -1 where it does not
    // count them.
    int64_t threadStarts = -1;
};

inline ProcessFigures ReadOwnFigures() {
    ProcessFigures out{};
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    out.cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) out.rssKb = std::atoll(line + 6);
            if (std::strncmp(line, "Threads:", 8) == 0) out.threads = std::atoi(line + 8);
        }
        std::fclose(f);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++out.fds;
        }
        closedir(d);
        --out.fds;  // the directory's own descriptor
    }
    return out;
}

inline std::string FormatFigures(const ProcessFigures& f) {
    char line[192];
    std::snprintf(line, sizeof line, "cpu_us=%lld rss_kb=%lld threads=%d fds=%d thread_starts=%lld\n",
                  static_cast<long long>(f.cpuUs), static_cast<long long>(f.rssKb), f.threads,
                  f.fds, static_cast<long long>(f.threadStarts));
    return line;
}

// A server that does not count its thread starts leaves the last figure out.
inline bool ParseFigures(const char* line, ProcessFigures* out) {
    long long cpu, rss, starts = -1;
    int threads, fds;
    const int got = std::sscanf(line, "cpu_us=%lld rss_kb=%lld threads=%d fds=%d thread_starts=%lld",
                                &cpu, &rss, &threads, &fds, &starts);
    if (got < 4) return false;
    *out = ProcessFigures{cpu, rss, threads, fds, got == 5 ? starts : -1};
    return true;
}

inline int ListenLoopback(uint16_t port, int backlog) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A server's control port: every line received is answered with the
// process's figures, with threadStarts' count when given; "quit" sets *quit.
// One client at a time, loopback only.
inline void ServeControl(uint16_t port, std::atomic<bool>* quit,
                         int64_t (*threadStarts)() = nullptr) {
    const int s = ListenLoopback(port, 4);
    if (s < 0) {
        std::fprintf(stderr, "control port %u: cannot listen\n", port);
        std::exit(2);
    }
    std::thread([s, quit, threadStarts] {
        for (;;) {
            const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[64];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf - 1, 0)) > 0) {
                buf[n] = 0;
                if (std::strstr(buf, "quit") != nullptr) {
                    quit->store(true);
                    break;
                }
                ProcessFigures figures = ReadOwnFigures();
                if (threadStarts != nullptr) figures.threadStarts = threadStarts();
                const std::string line = FormatFigures(figures);
                if (send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
            }
            close(c);
        }
    }).detach();
}

// ---- Latency histogram ------------------------------------------------------
// 10 us buckets up to 4 s, and an overflow bucket.
struct Histogram {
    static constexpr int64_t kBucketNs = 10000;
    static constexpr size_t kBuckets = 400000;
    std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1, 0);
    uint64_t total = 0;
    int64_t maxNs = 0;

    void Add(int64_t ns) {
        if (ns < 0) ns = 0;
        const size_t b = static_cast<size_t>(ns / kBucketNs);
        ++counts[b < kBuckets ? b : kBuckets];
        ++total;
        if (ns > maxNs) maxNs = ns;
    }
    void Merge(const Histogram& other) {
        for (size_t i = 0; i <= kBuckets; ++i) counts[i] += other.counts[i];
        total += other.total;
        if (other.maxNs > maxNs) maxNs = other.maxNs;
    }
    // The upper edge of the bucket that holds quantile q, in ms.
    double QuantileMs(double q) const {
        if (total == 0) return 0;
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i <= kBuckets; ++i) {
            seen += counts[i];
            if (seen >= rank) return static_cast<double>((i + 1) * kBucketNs) / 1e6;
        }
        return static_cast<double>(maxNs) / 1e6;
    }
};

}  // namespace fanout
