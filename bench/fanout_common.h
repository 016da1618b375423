// Shared by the fan-out benchmark's programs (host, floor, RTSP peer, load
// client): the monotonic clock, the stamp that the host writes into every
// frame, the pre-encoded frame file, the control line that reports a
// server's CPU, memory, threads and descriptors, and a latency histogram.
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

// ---- The stamp --------------------------------------------------------------
// Every access unit starts with an H.264 SEI NAL (user data unregistered) of
// 56 bytes whose payload carries, as hex text (no zero bytes, so no
// emulation prevention is ever needed), the monotonic time at which the
// host handed the frame over, the frame's index on its channel and the
// channel. Offsets count from the start of the frame data.
constexpr uint32_t kStampSeiSize = 56;
constexpr uint32_t kStampMagicOffset = 23;    // "MSTS"
constexpr uint32_t kStampTimeOffset = 27;     // 16 hex digits, nanoseconds
constexpr uint32_t kStampIndexOffset = 43;    // 8 hex digits
constexpr uint32_t kStampChannelOffset = 51;  // 4 hex digits

inline void WriteStampSei(uint8_t* au) {
    static const uint8_t head[7] = {0, 0, 0, 1, 0x06, 0x05, 48};
    static const uint8_t uuid[16] = {0x6d, 0x73, 0x2d, 0x66, 0x61, 0x6e, 0x6f, 0x75,
                                     0x74, 0x2d, 0x73, 0x74, 0x61, 0x6d, 0x70, 0x31};
    std::memcpy(au, head, 7);
    std::memcpy(au + 7, uuid, 16);
    std::memcpy(au + kStampMagicOffset, "MSTS", 4);
    std::memset(au + kStampTimeOffset, '0', kStampSeiSize - 1 - kStampTimeOffset);
    au[kStampSeiSize - 1] = 0x80;
}

inline void PutHex(uint8_t* at, uint64_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(hex[value & 0xF]);
        value >>= 4;
    }
}

inline bool GetHex(const uint8_t* at, int digits, uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const uint8_t c = at[i];
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = (v << 4) | d;
    }
    *value = v;
    return true;
}

inline void Stamp(uint8_t* au, uint32_t index, uint32_t channel, int64_t timeNs) {
    PutHex(au + kStampIndexOffset, index, 8);
    PutHex(au + kStampChannelOffset, channel, 4);
    PutHex(au + kStampTimeOffset, static_cast<uint64_t>(timeNs), 16);
}

struct StampFields {
    int64_t timeNs;
    uint32_t index;
    uint32_t channel;
};

// magic points at the stamp's "MSTS", wherever the SEI was found.
inline bool ReadStampAt(const uint8_t* magic, StampFields* out) {
    if (std::memcmp(magic, "MSTS", 4) != 0) return false;
    uint64_t t, i, c;
    if (!GetHex(magic + (kStampTimeOffset - kStampMagicOffset), 16, &t) ||
        !GetHex(magic + (kStampIndexOffset - kStampMagicOffset), 8, &i) ||
        !GetHex(magic + (kStampChannelOffset - kStampMagicOffset), 4, &c)) {
        return false;
    }
    out->timeNs = static_cast<int64_t>(t);
    out->index = static_cast<uint32_t>(i);
    out->channel = static_cast<uint32_t>(c);
    return true;
}

// au points at the frame data's first byte, where the host put the SEI.
inline bool ReadStamp(const uint8_t* au, StampFields* out) {
    return ReadStampAt(au + kStampMagicOffset, out);
}

// Searches the first bytes of a packet for the stamp; null when absent.
inline const uint8_t* FindStamp(const uint8_t* data, size_t size) {
    const size_t limit = size < 96 ? size : 96;
    for (size_t i = 0; i + 4 <= limit && i + 32 <= size; ++i) {
        if (data[i] == 'M' && std::memcmp(data + i, "MSTS", 4) == 0) return data + i;
    }
    return nullptr;
}

// ---- Pre-encoded frames -----------------------------------------------------
// File: "MSFR", u32 count, then per frame u32 key (1 for an IDR access
// unit), u32 length, the bytes. Every frame starts with a stamp SEI and is
// padded with a filler NAL to the same length.
struct Frame {
    bool key;
    std::vector<uint8_t> data;
};

inline bool LoadFrames(const char* path, std::vector<Frame>* frames) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char magic[4];
    uint32_t count = 0;
    bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "MSFR", 4) == 0 &&
              std::fread(&count, 4, 1, f) == 1;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t key = 0, length = 0;
        ok = std::fread(&key, 4, 1, f) == 1 && std::fread(&length, 4, 1, f) == 1 && length <= 49140;
        if (!ok) break;
        Frame frame{key != 0, std::vector<uint8_t>(length)};
        ok = std::fread(frame.data.data(), 1, length, f) == length;
        frames->push_back(std::move(frame));
    }
    std::fclose(f);
    return ok && !frames->empty();
}

// Frames without an encoder: a stamp SEI and filler, key every 25th.
inline void SyntheticFrames(uint32_t size, std::vector<Frame>* frames) {
    static const uint8_t filler[5] = {0, 0, 0, 1, 0x0C};
    std::vector<uint8_t> data(size < kStampSeiSize + 6 ? kStampSeiSize + 6 : size, 0xFF);
    uint8_t sei[kStampSeiSize];
    WriteStampSei(sei);
    std::copy(sei, sei + kStampSeiSize, data.begin());
    std::copy(filler, filler + 5, data.begin() + kStampSeiSize);
    data.back() = 0x80;
    for (int i = 0; i < 50; ++i) frames->push_back(Frame{i % 25 == 0, data});
}

// ---- Process figures and the control line ---------------------------------
struct ProcessFigures {
    int64_t cpuUs;
    int64_t rssKb;
    int32_t threads;
    int32_t fds;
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
    char line[160];
    std::snprintf(line, sizeof line, "cpu_us=%lld rss_kb=%lld threads=%d fds=%d\n",
                  static_cast<long long>(f.cpuUs), static_cast<long long>(f.rssKb), f.threads,
                  f.fds);
    return line;
}

inline bool ParseFigures(const char* line, ProcessFigures* out) {
    long long cpu, rss;
    int threads, fds;
    if (std::sscanf(line, "cpu_us=%lld rss_kb=%lld threads=%d fds=%d", &cpu, &rss, &threads,
                    &fds) != 4) {
        return false;
    }
    *out = ProcessFigures{cpu, rss, threads, fds};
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
// process's figures; "quit" sets *quit. One client at a time, loopback only.
inline void ServeControl(uint16_t port, std::atomic<bool>* quit) {
    const int s = ListenLoopback(port, 4);
    if (s < 0) {
        std::fprintf(stderr, "control port %u: cannot listen\n", port);
        std::exit(2);
    }
    std::thread([s, quit] {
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
                const std::string line = FormatFigures(ReadOwnFigures());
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
