// Gateway: shows a serving library's channels in a browser and pushes them
// to a media server. It watches as a phone, or takes the library's relay
// connections, and remuxes the host's H.264 with libavformat: fragmented MP4
// over WebSocket for the page, FLV over RTMP (or RTSP push) for a media
// server. Bad options
// get one line on stderr and exit code 2; a failed start exits 1.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/http_server.h"
#include "gateway/publisher.h"
#include "gateway/sources.h"
#include "gateway/tile_hub.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
void OnStopSignal(int) { stopRequested = true; }

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: gateway [--connect HOST:PORT [--channels 0,2] [--login USER:PASS]]\n"
        "               [--relay-port P [--relay-bind ADDRESS]]\n"
        "               [--http ADDRESS:PORT] [--auth USER:PASS]\n"
        "               [--publish rtmp://HOST/APP/{channel}] [--seconds S]\n"
        "  --connect HOST:PORT  watches the library serving there as a phone\n"
        "  --channels LIST      the channels to watch (default: all the login reports)\n"
        "  --login USER:PASS    the login that tells the channel count (default admin:admin)\n"
        "  --relay-port P       listens for the library's relay connections (0: a free port)\n"
        "  --relay-bind ADDRESS the relay endpoint's address (default 0.0.0.0)\n"
        "  --http ADDRESS:PORT  the page and its streams (default 127.0.0.1:8080; port 0: free)\n"
        "  --auth USER:PASS     HTTP basic authentication; needed off loopback\n"
        "  --publish URL        pushes every channel: rtmp://... as FLV, rtsp://... as RTSP;\n"
        "                       {channel} becomes the tile's id\n"
        "  --seconds S          stops after S seconds (default: until interrupted)\n");
}

int BadUsage(const std::string& message) {
    std::fprintf(stderr, "gateway: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "gateway: %s\n", message.c_str());
    return kExitFailed;
}

bool ParseNumber(const std::string& text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// "ADDRESS:PORT"; port 0 allowed when zeroOk.
bool ParseEndpoint(const std::string& text, bool zeroOk, std::string* address, uint16_t* port) {
    const size_t colon = text.rfind(':');
    long value = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseNumber(text.substr(colon + 1), zeroOk ? 0 : 1, 65535, &value)) {
        return false;
    }
    *address = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}

bool SplitPair(const std::string& text, std::string* first, std::string* second) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    *first = text.substr(0, colon);
    *second = text.substr(colon + 1);
    return true;
}

bool IsLoopback(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
    }
    PhoneSourceOptions phone;
    bool watchPhone = false;
    long relayPort = -1;
    std::string relayBind = "0.0.0.0";
    HttpOptions http;
    std::string publish;
    long seconds = 0;
    bool channelsGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool known = arg == "--connect" || arg == "--channels" || arg == "--login" ||
                           arg == "--relay-port" || arg == "--relay-bind" || arg == "--http" ||
                           arg == "--auth" || arg == "--publish" || arg == "--seconds";
        if (!known) return BadUsage("unknown option " + arg);
        if (i + 1 >= args.size()) return BadUsage(arg + " needs a value");
        const std::string& value = args[++i];
        bool ok = true;
        if (arg == "--connect") {
            ok = ParseEndpoint(value, false, &phone.host, &phone.port);
            watchPhone = true;
        } else if (arg == "--channels") {
            ok = ParseChannelList(value, &phone.channels);
            channelsGiven = true;
        } else if (arg == "--login") {
            ok = SplitPair(value, &phone.user, &phone.password) && phone.user.size() <= 50 &&
                 phone.password.size() <= 50;
        } else if (arg == "--relay-port") {
            ok = ParseNumber(value, 0, 65535, &relayPort);
        } else if (arg == "--relay-bind") {
            in_addr parsed{};
            ok = inet_pton(AF_INET, value.c_str(), &parsed) == 1;
            relayBind = value;
        } else if (arg == "--http") {
            in_addr parsed{};
            ok = ParseEndpoint(value, true, &http.address, &http.port) &&
                 inet_pton(AF_INET, http.address.c_str(), &parsed) == 1;
        } else if (arg == "--auth") {
            std::string user, password;
            ok = SplitPair(value, &user, &password) && !password.empty();
            http.auth = value;
        } else if (arg == "--publish") {
            ok = value.find("://") != std::string::npos;
            publish = value;
        } else if (arg == "--seconds") {
            ok = ParseNumber(value, 1, 1L << 30, &seconds);
        }
        if (!ok) return BadUsage("bad value for " + arg + ": '" + value + "'");
    }
    if (!watchPhone && relayPort < 0) return BadUsage("nothing to show: give --connect or --relay-port");
    if (channelsGiven && !watchPhone) return BadUsage("--channels needs --connect");
    if (!IsLoopback(http.address) && http.auth.empty()) {
        return BadUsage("--http off loopback needs --auth USER:PASS");
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);

    avformat_network_init();  // for RTSP push
    TileHub hub;
    HttpServer server(&hub);
    std::string error;
    if (!server.Start(http, &error)) return Fail(error);
    std::printf("http listening on %s:%u\n", http.address.c_str(), server.port());
    std::fflush(stdout);

    RelayEndpoint relay(&hub, &stopRequested);
    if (relayPort >= 0) {
        if (!relay.Start(relayBind, static_cast<uint16_t>(relayPort), &error)) {
            server.Stop();
            return Fail(error);
        }
        std::printf("relay endpoint listening on %s:%u\n", relayBind.c_str(), relay.port());
        std::fflush(stdout);
    }

    // The watchdog ends the run at --seconds, also while the login waits.
    const auto deadline = std::chrono::steady_clock::now() +
                          (seconds > 0 ? std::chrono::seconds(seconds) : std::chrono::hours(24 * 3650));
    std::thread watchdog([deadline] {
        while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stopRequested = true;
    });

    PhoneSource source(&hub, phone, &stopRequested);
    int status = 0;
    if (watchPhone && !source.Start(&error)) {
        if (!stopRequested) status = Fail(error);
        stopRequested = true;
    }

    std::vector<std::shared_ptr<Publisher>> publishers;
    std::vector<std::string> published;
    while (!stopRequested) {
        // Tiles appear as sources find their channels; each gets a publisher.
        if (!publish.empty()) {
            for (const std::string& id : hub.Ids()) {
                if (std::find(published.begin(), published.end(), id) != published.end()) continue;
                published.push_back(id);
                auto publisher = std::make_shared<Publisher>(PublishUrl(publish, id), &stopRequested);
                publisher->Start();
                hub.SubscribeUnits(hub.FindTile(id), publisher);
                publishers.push_back(publisher);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    source.Join();
    relay.Join();
    for (auto& publisher : publishers) publisher->Join();
    server.Stop();
    watchdog.join();
    std::printf("gateway stopped\n");
    return status;
}
