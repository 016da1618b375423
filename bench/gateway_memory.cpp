// The gateway's resident memory under the loads that could grow it without
// bound: relay recorders that fill every relay tile with large key frames
// (a round of live ones, then another round while the first round's tiles
// are gone but not yet removed), the time after the tiles are removed, and
// a flood of TLS handshakes. It runs the gateway it is given on loopback,
// reads its VmRSS from /proc a few times a second, and prints the figures;
// nothing is asserted.
//
//   gateway_memory GATEWAY [--rounds 2] [--recorders 64] [--seconds 20]
//       [--gone-ms 60000] [--after 60] [--key-bytes 38912] [--delta-bytes 0]
//       [--viewers 1] [--handshakes 3000] [--at-once 64] [--silent 256]
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/flag_parser.h"
#include "gateway_client.h"

namespace {

using namespace gateway_test;

struct Options {
    std::string gateway;
    int rounds = 2;
    int recorders = 64;  // per round: the relay endpoint's slots
    int seconds = 20;    // each round streams this long
    int goneMs = 60000;  // the gateway's own relay-gone time unless told
    int after = 60;      // watched after the tiles are gone
    int keyBytes = 38912;
    int deltaBytes = 0;  // other frames padded to this; 0: as the encoder made them
    int viewers = 1;     // browsers' WebSockets per live tile, reading all they get
    int handshakes = 3000;
    int atOnce = 64;    // TLS clients handshaking at once
    int silent = 256;   // TLS connections that never start their handshake
};

// The resident set of a process in MB; 0 once it is gone.
double ResidentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Samples a process's resident memory every 200 ms; the peak since the
// last Peak().
class Sampler {
public:
    explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    double Peak() {
        std::lock_guard<std::mutex> hold(lock_);
        const double peak = std::max(peak_, ResidentMb(pid_));
        peak_ = 0;
        return peak;
    }

private:
    void Run() {
        while (!stop_) {
            const double now = ResidentMb(pid_);
            {
                std::lock_guard<std::mutex> hold(lock_);
                peak_ = std::max(peak_, now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const pid_t pid_;
    std::mutex lock_;
    double peak_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void Row(const std::string& what, double mb, double idle = -1) {
    if (idle < 0) {
        std::printf("  %-58s %7.1f MB\n", what.c_str(), mb);
    } else {
        std::printf("  %-58s %7.1f MB  (idle %+.1f)\n", what.c_str(), mb, mb - idle);
    }
    std::fflush(stdout);
}

// The gateway's memory once it has settled after its start; printed.
double Idle(Sampler* sampler, pid_t pid) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = ResidentMb(pid);
    sampler->Peak();
    Row("idle", idle);
    return idle;
}

// Its memory every 10 s for the seconds after since; printed.
void After(pid_t pid, Clock::time_point since, int seconds, double idle) {
    for (int s = 10; s <= seconds; s += 10) {
        std::this_thread::sleep_until(since + std::chrono::seconds(s));
        Row(std::to_string(s) + " s after", ResidentMb(pid), idle);
    }
}

// The encoder's frames, padded with a filler NAL unit to keyBytes (key
// frames) and deltaBytes (the others), as a camera's larger ones would be.
std::vector<Frame> RecorderFrames(int keyBytes, int deltaBytes, std::string* error) {
    std::vector<Frame> frames = EncodeTestFrames(50, 25, error);
    for (Frame& f : frames) {
        const int bytes = f.key ? keyBytes : deltaBytes;
        if (static_cast<int>(f.data.size()) + 6 >= bytes) continue;
        const uint8_t start[] = {0, 0, 0, 1, 0x0c};
        f.data.insert(f.data.end(), start, start + sizeof(start));
        f.data.resize(static_cast<size_t>(bytes) - 1, 0xff);
        f.data.push_back(0x80);
    }
    return frames;
}

std::string RecorderAddress(int round, int i) {
    return "127.0." + std::to_string(10 + round) + "." + std::to_string(1 + i / 8);
}

// WebSockets of the tiles, from addresses of their own, read as fast as the
// gateway sends until the end.
void View(uint16_t http, const std::vector<std::string>& tiles, int each, Clock::time_point end) {
    std::vector<pollfd> viewers;
    for (size_t t = 0; t < tiles.size(); ++t) {
        for (int v = 0; v < each; ++v) {
            const size_t n = viewers.size();
            const std::string from = "127.0.50." + std::to_string(1 + n % 200);
            const int fd = ConnectFrom(from.c_str(), http);
            if (fd < 0) continue;
            SendText(fd, Upgrade("/stream/" + tiles[t], ""));
            viewers.push_back({fd, POLLIN, 0});
        }
    }
    char scratch[65536];
    while (Clock::now() < end) {
        ::poll(viewers.data(), viewers.size(), 50);
        for (pollfd& v : viewers) {
            if ((v.revents & POLLIN) != 0) ::recv(v.fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        }
    }
    for (const pollfd& v : viewers) ::close(v.fd);
}

// Recorders that stream until their round ends, from 127.0.R.x with eight
// channels per address (an address's share of the relay slots), and the
// viewers of their tiles.
void StreamRound(uint16_t http, uint16_t relay, int round, int count, int seconds, int viewers,
                 const std::vector<Frame>& frames, std::atomic<int>* started) {
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::string> tiles;
    for (int i = 0; i < count; ++i) {
        tiles.push_back("relay-" + RecorderAddress(round, i) + "-" + std::to_string(i % 8));
    }
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const std::string from = RecorderAddress(round, i);
            RelayRecorder recorder(from.c_str(), relay, static_cast<uint32_t>(i % 8));
            if (!recorder.Started()) return;
            ++*started;
            for (int f = 0; Clock::now() < end; f = (f + 1) % static_cast<int>(frames.size())) {
                if (!recorder.Send(frames, f, f + 1)) return;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (viewers > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the tiles are there
        View(http, tiles, viewers, end);
    }
    for (auto& t : threads) t.join();
}

int RelayTiles(uint16_t http) {
    const std::string body = Get(http, "/channels.json");
    return static_cast<int>(CountOf(body, "\"id\":\"relay-"));
}

void RelayPhase(const Options& o, const std::vector<Frame>& frames) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0"},
                           {"GATEWAY_RELAY_GONE_MS=" + std::to_string(o.goneMs)});
    const uint16_t http = gateway.AwaitPort("http");
    const uint16_t relay = gateway.AwaitPort("relay endpoint");
    if (http == 0 || relay == 0) {
        std::fprintf(stderr, "gateway_memory: the gateway did not start: %s\n",
                     ReadAll("gateway.err").c_str());
        std::exit(1);
    }
    std::printf("relay tiles: %d rounds of %d recorders, %d-byte key frames every 25 frames, "
                "%s, 25 fps, %d s each, %d WebSocket viewers per live tile; tiles removed %d ms "
                "after their recorder left\n",
                o.rounds, o.recorders, o.keyBytes,
                o.deltaBytes > 0 ? (std::to_string(o.deltaBytes) + "-byte others").c_str()
                                 : "the others as encoded",
                o.seconds, o.viewers, o.goneMs);
    Sampler sampler(gateway.pid());
    const double idle = Idle(&sampler, gateway.pid());
    for (int round = 0; round < o.rounds; ++round) {
        std::atomic<int> started{0};
        const auto cpu = CpuTime(gateway.pid());
        StreamRound(http, relay, round, o.recorders, o.seconds, o.viewers, frames, &started);
        const double cores = static_cast<double>((CpuTime(gateway.pid()) - cpu).count()) /
                             (1000.0 * o.seconds);
        const int tiles = RelayTiles(http);
        Row("round " + std::to_string(round + 1) + ": " + std::to_string(started.load()) +
                " recorders streamed, " + std::to_string(tiles) + " relay tiles (peak)",
            sampler.Peak(), idle);
        std::printf("  %-58s %7.2f cores\n", "  its CPU time while they streamed", cores);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the slots come free
    }
    const auto left = Clock::now();
    while (RelayTiles(http) > 0 && Clock::now() - left < std::chrono::milliseconds(o.goneMs) +
                                                             std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto removed = Clock::now();
    Row("every tile removed", ResidentMb(gateway.pid()), idle);
    After(gateway.pid(), removed, o.after, idle);
    gateway.Stop();
}

// One TLS client's handshake from the address; true when it completed.
bool Handshake(SSL_CTX* context, const std::string& from, uint16_t port) {
    const int fd = ConnectFrom(from.c_str(), port);
    if (fd < 0) return false;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
    return done;
}

void TlsPhase(const Options& o) {
    if (std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                    "2>/dev/null") != 0) {
        std::printf("TLS: no openssl command to make a certificate; skipped\n");
        return;
    }
    std::filesystem::remove("gateway.out");
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--tls-cert",
                            "cert.pem", "--tls-key", "key.pem"});
    const uint16_t https = gateway.AwaitPort("http");
    if (https == 0) {
        std::fprintf(stderr, "gateway_memory: the TLS gateway did not start\n");
        return;
    }
    std::printf("TLS: %d handshakes, %d at once from as many addresses, beside %d connections "
                "that never start theirs\n",
                o.handshakes, o.atOnce, o.silent);
    Sampler sampler(gateway.pid());
    const double idle = Idle(&sampler, gateway.pid());
    std::vector<int> silent;
    for (int i = 0; i < o.silent; ++i) {
        silent.push_back(ConnectFrom(("127.0.30." + std::to_string(1 + i % 200)).c_str(), https));
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::atomic<int> next{0}, completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.atOnce; ++t) {
        threads.emplace_back([&, t] {
            const std::string from = "127.0.31." + std::to_string(1 + t % 250);
            while (next++ < o.handshakes) {
                if (Handshake(context, from, https)) ++completed;
            }
        });
    }
    for (auto& t : threads) t.join();
    SSL_CTX_free(context);
    for (const int fd : silent) {
        if (fd >= 0) ::close(fd);
    }
    Row(std::to_string(completed.load()) + " handshakes completed (peak)", sampler.Peak(), idle);
    const auto ended = Clock::now();
    After(gateway.pid(), ended, o.after, idle);
    gateway.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> rest;
    const std::string complaint = ParseFlags(
        Arguments(argc, argv), 0,
        {IntFlag("--rounds", &o.rounds, 1, 4), IntFlag("--recorders", &o.recorders, 1, 128),
         IntFlag("--seconds", &o.seconds, 1, 3600), IntFlag("--gone-ms", &o.goneMs, 1, 600000),
         IntFlag("--after", &o.after, 0, 3600), IntFlag("--key-bytes", &o.keyBytes, 1000, 49000),
         IntFlag("--delta-bytes", &o.deltaBytes, 0, 49000),
         IntFlag("--viewers", &o.viewers, 0, 4),
         IntFlag("--handshakes", &o.handshakes, 0, 1000000), IntFlag("--at-once", &o.atOnce, 1, 256),
         IntFlag("--silent", &o.silent, 0, 400)},
        &rest);
    if (!complaint.empty() || rest.size() != 1) {
        std::fprintf(stderr,
                     "usage: gateway_memory GATEWAY [--rounds 2] [--recorders 64] [--seconds 20]\n"
                     "  [--gone-ms 60000] [--after 60] [--key-bytes 38912] [--delta-bytes 0]\n"
                     "  [--viewers 1]"
                     "  [--handshakes 3000] [--at-once 64] [--silent 256]%s%s\n",
                     complaint.empty() ? "" : ": ", complaint.c_str());
        return 2;
    }
    GatewayProgram() = std::filesystem::absolute(rest[0]).string();
    std::string error;
    const std::vector<Frame> frames = RecorderFrames(o.keyBytes, o.deltaBytes, &error);
    if (frames.empty()) {
        std::fprintf(stderr, "gateway_memory: %s\n", error.c_str());
        return 1;
    }
    char pattern[] = "/tmp/gateway_memory.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr || ::chdir(dir) != 0) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    RelayPhase(o, frames);
    if (o.handshakes > 0) TlsPhase(o);
    std::filesystem::remove_all(dir);
    return 0;
}
