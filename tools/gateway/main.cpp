// Gateway: shows a serving library's channels in a browser, serves them
// over RTSP and pushes them to a media server. It watches as a phone, or
// takes the library's relay connections, and remuxes the host's H.264 with
// libavformat: fragmented MP4 over WebSocket for the page, FLV over RTMP
// (or RTSP push) for a media server; RTP for RTSP clients with
// gst-rtsp-server. Bad options get one line on stderr and exit code 2; a
// failed start exits 1.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/flag_parser.h"
#include "gateway/guard/address_range.h"
#include "gateway/guard/memory_limits.h"
#include "gateway/guard/time_limits.h"
#include "gateway/hub/tile_hub.h"
#include "gateway/log/gateway_log.h"
#include "gateway/media/libav_log.h"
#include "gateway/publish/publisher.h"
#include "gateway/publish/rtsp_outlet.h"
#include "gateway/source/phone_source.h"
#include "gateway/source/relay_endpoint.h"
#include "gateway/web/http_server.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Reads the options, then runs the gateway's parts around one TileHub until a signal, --seconds or
// a failed start ends them. main hands the arguments to ParseOptions, which also checks how the
// options fit together, and passes the result to Run. Run starts the web server, the RTSP outlet
// and the relay endpoint, then the phone source, and keeps the main thread in PublishTiles. The
// parts share the hub and the flag stopRequested; once the flag is set, Run waits for the sources
// first and stops the outlets after them.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Set by the signal handler, the watchdog and a failed phone start; the sources and publishers get
// its address. Nothing sets it back to false, so a stop is final.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// The handler does nothing but this store: a lock-free atomic may be written in a signal handler,
// while printing or locking there could deadlock.
void OnStopSignal(int) { stopRequested = true; }

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: gateway [--connect HOST:PORT [--channels 0,2] [--always 0] [--login USER:PASS]]\n"
        "               [--relay-port P [--relay-bind ADDRESS] [--relay-allow ADDRESS[/PREFIX]]...]\n"
        "               [--http ADDRESS:PORT] [--auth USER:PASS] [--allow-host NAME]\n"
        "               [--trust-proxy ADDRESS]...\n"
        "               [--tls-cert FILE --tls-key FILE]\n"
        "               [--publish rtmp://HOST/APP/{channel}] [--rtsp ADDRESS:PORT] [--seconds S]\n"
        "  --connect HOST:PORT  watches the library serving there as a phone\n"
        "  --channels LIST      the channels to show (default: all the login reports)\n"
        "  --always LIST        channels watched even while nobody views them (default: a\n"
        "                       channel is watched only while a browser or --publish takes it)\n"
        "  --login USER:PASS    the login that tells the channel count (default admin:admin)\n"
        "  --relay-port P       listens for the library's relay connections (0: a free port)\n"
        "  --relay-bind ADDRESS the relay endpoint's address (default 127.0.0.1; 0.0.0.0 for\n"
        "                       recorders elsewhere, which needs --relay-allow)\n"
        "  --relay-allow RANGE  a recorder address, or ADDRESS/PREFIX, that may relay; repeatable\n"
        "  --http ADDRESS:PORT  the page and its streams (default 127.0.0.1:8080; port 0: free);\n"
        "                       an IPv4 address, [IPv6] or a host name\n"
        "  --auth USER:PASS     HTTP basic authentication; needed off loopback\n"
        "  --allow-host NAME    a name the browsers reach the gateway by (repeatable); other\n"
        "                       Host headers than its address get 421\n"
        "  --trust-proxy ADDRESS  a reverse proxy in front (repeatable): its requests count\n"
        "                       for the client its X-Forwarded-For names\n"
        "  --tls-cert FILE      serves HTTPS and WSS with this PEM certificate (chain)\n"
        "  --tls-key FILE       and this PEM private key\n"
        "  --publish URL        pushes every channel: rtmp://... as FLV, rtsp://... as RTSP;\n"
        "                       {channel} becomes the tile's id\n"
        "  --rtsp ADDRESS:PORT  serves every channel as rtsp://ADDRESS:PORT/ID (RTP over TCP\n"
        "                       or UDP; port 0: free), with --auth's password\n"
        "  --seconds S          stops after S seconds (default: until interrupted)\n");
}

// Returns the exit code so that the caller can complain and leave in one statement, as does Fail.
int BadUsage(const std::string& message) {
    std::fprintf(stderr, "gateway: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "gateway: %s\n", message.c_str());
    return kExitFailed;
}

// "ADDRESS:PORT"; port 0 allowed when zeroOk.
bool ParseEndpoint(const std::string& text, bool zeroOk, std::string* address, uint16_t* port) {
    // The last colon splits, so "[::1]:8080" gives "[::1]" and 8080. On a refusal neither output
    // is touched.
    const size_t colon = text.rfind(':');
    int value = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseInt(text.substr(colon + 1), zeroOk ? 0 : 1, 65535, &value)) {
        return false;
    }
    *address = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}

// The first colon splits, so a password may hold colons: "admin:a:b" gives "admin" and "a:b". The
// second part may be empty; a caller that needs one checks for itself.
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

bool IsIpv4(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Checks only the length, the first character and the alphabet; nothing is resolved. A colon is
// not in the alphabet, which is how TakeHttpAddress refuses an IPv6 address without brackets.
bool IsHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

// --http's address: "[v6]" loses its brackets; a v6 without them, or
// anything that is no address and no host name, is refused.
bool TakeHttpAddress(std::string* address) {
    // More than two characters, so "[]" falls through to the checks below and fails on its
    // brackets.
    if (address->size() > 2 && address->front() == '[' && address->back() == ']') {
        *address = address->substr(1, address->size() - 2);
        in6_addr parsed{};
        return inet_pton(AF_INET6, address->c_str(), &parsed) == 1;
    }
    return IsIpv4(*address) || IsHostName(*address);
}

// An IPv4 or IPv6 address as the server writes a peer's (IPv6 compressed,
// lower case); empty for anything else.
std::string AddressLiteral(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    char out[INET6_ADDRSTRLEN] = {};
    // Reading and writing the address again gives every spelling one form: "2001:DB8:0::1" becomes
    // "2001:db8::1", so that plain string comparison works.
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1 ||
        inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr) {
        return std::string();
    }
    return out;
}

// Whether every address of the name (or the literal) is a loopback one;
// false for a name that does not resolve.
bool OnlyLoopback(const std::string& host) {
    addrinfo hints{};
    // One socket type keeps getaddrinfo from listing each address once per type. The family stays
    // open, so IPv4 and IPv6 addresses both come back.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            loopback &= (ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            loopback &= IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        }
    }
    freeaddrinfo(found);
    return loopback;
}

constexpr const char* kChannelListExpected = "channels from 0 to 35, as 0,2,5";

// What ParseOptions fills and Run only reads. The defaults stand for options not given, so a check
// can tell "not given" from a value.
struct GatewayOptions {
    PhoneSourceOptions phone;
    bool watchPhone = false;
    bool channelsGiven = false;
    int relayPort = -1;  // -1: no relay endpoint
    // Loopback unless asked, as the page: whoever reaches it can fill a tile.
    RelayOptions relay;
    HttpOptions http;
    std::string publish;
    bool rtsp = false;
    RtspOptions rtspOptions;
    int seconds = 0;  // 0: until a signal
};

// The complaint about the arguments, empty when they are good.
std::string ParseOptions(const std::vector<std::string>& args, GatewayOptions* o) {
    // Each handler stores its value and returns false to refuse it; the text after it says what
    // was expected. A refused value may already be stored, so the options are of use only when the
    // complaint is empty.
    const std::vector<Flag> flags = {
        CallFlag("--connect",
                 [o](const std::string& v) {
                     o->watchPhone = true;
                     return ParseEndpoint(v, false, &o->phone.host, &o->phone.port);
                 },
                 "HOST:PORT, a port from 1 to 65535"),
        CallFlag("--channels",
                 [o](const std::string& v) {
                     o->channelsGiven = true;
                     return ParseChannelList(v, &o->phone.channels);
                 },
                 kChannelListExpected),
        CallFlag("--always",
                 [o](const std::string& v) { return ParseChannelList(v, &o->phone.always); },
                 kChannelListExpected),
        CallFlag("--login",
                 [o](const std::string& v) {
                     return SplitPair(v, &o->phone.user, &o->phone.password) &&
                            o->phone.user.size() <= 50 && o->phone.password.size() <= 50;
                 },
                 "USER:PASS, each at most 50 bytes"),
        IntFlag("--relay-port", &o->relayPort, 0, 65535),
        CallFlag("--relay-bind",
                 [o](const std::string& v) {
                     o->relay.address = v;
                     return IsIpv4(v);
                 },
                 "an IPv4 address"),
        CallFlag("--relay-allow",
                 [o](const std::string& v) {
                     // Each use of the flag adds a range, which is then parsed in place.
                     o->relay.allow.emplace_back();
                     return ParseAddressRange(v, &o->relay.allow.back());
                 },
                 "an IPv4 ADDRESS or ADDRESS/PREFIX, a prefix from 0 to 32"),
        CallFlag("--http",
                 [o](const std::string& v) {
                     return ParseEndpoint(v, true, &o->http.address, &o->http.port) &&
                            TakeHttpAddress(&o->http.address);
                 },
                 "ADDRESS:PORT, an IPv4 address, [IPv6] or a host name, a port from 0 to 65535"),
        CallFlag("--allow-host",
                 [o](const std::string& v) {
                     o->http.allowHosts.push_back(v);
                     return IsHostName(v);
                 },
                 "a host name"),
        CallFlag("--trust-proxy",
                 [o](const std::string& v) {
                     // AddressLiteral gives an empty string for anything but an address, and that
                     // is what refuses the value.
                     o->http.trustProxies.push_back(AddressLiteral(v));
                     return !o->http.trustProxies.back().empty();
                 },
                 "an IPv4 or IPv6 address"),
        TextFlag("--tls-cert", &o->http.tlsCert),
        TextFlag("--tls-key", &o->http.tlsKey),
        CallFlag("--auth",
                 [o](const std::string& v) {
                     std::string user, password;
                     // The pair is kept whole; it is split only to check that both a user and a
                     // password are there.
                     o->http.auth = v;
                     return SplitPair(v, &user, &password) && !password.empty();
                 },
                 "USER:PASS with a password"),
        CallFlag("--publish",
                 [o](const std::string& v) {
                     o->publish = v;
                     return v.find("://") != std::string::npos;
                 },
                 "a URL, rtmp://... or rtsp://..."),
        CallFlag("--rtsp",
                 [o](const std::string& v) {
                     o->rtsp = true;
                     return ParseEndpoint(v, true, &o->rtspOptions.address, &o->rtspOptions.port) &&
                            TakeHttpAddress(&o->rtspOptions.address);
                 },
                 "ADDRESS:PORT, an IPv4 address, [IPv6] or a host name, a port from 0 to 65535"),
        IntFlag("--seconds", &o->seconds, 1, 1 << 30),
    };
    // The checks below compare options with each other, so they wait until all flags are read; the
    // order on the command line does not matter.
    std::string complaint = ParseFlags(args, 0, flags);
    if (!complaint.empty()) return complaint;
    // Port 0 asks for a free port and counts as given; only -1 means no relay endpoint.
    if (!o->watchPhone && o->relayPort < 0) return "nothing to show: give --connect or --relay-port";
    if (o->channelsGiven && !o->watchPhone) return "--channels needs --connect";
    if (!o->phone.always.empty() && !o->watchPhone) return "--always needs --connect";
    if (o->relayPort >= 0 && !IsLoopback(o->relay.address) && o->relay.allow.empty()) {
        return "--relay-bind off loopback needs --relay-allow ADDRESS[/PREFIX]";
    }
    // Unequal means that exactly one of the two was given; both or neither is fine.
    if (o->http.tlsCert.empty() != o->http.tlsKey.empty()) {
        return "--tls-cert and --tls-key go together";
    }
    // Said here, plainly: OpenSSL would only say that it could not load it.
    for (const auto& [flag, path] : {std::pair{"--tls-cert", o->http.tlsCert},
                                     std::pair{"--tls-key", o->http.tlsKey}}) {
        if (path.empty()) continue;
        // Opened only to learn whether it can be read; its contents are not looked at.
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) return std::string(flag) + " " + path + ": " + std::strerror(errno);
        std::fclose(file);
    }
    if (!IsLoopback(o->http.address) && o->http.auth.empty() && !OnlyLoopback(o->http.address)) {
        return "--http off loopback needs --auth USER:PASS";
    }
    if (o->rtsp && !IsLoopback(o->rtspOptions.address) && o->http.auth.empty() &&
        !OnlyLoopback(o->rtspOptions.address)) {
        return "--rtsp off loopback needs --auth USER:PASS";
    }
    // RTSP has no password option of its own and takes over --auth's, empty or not.
    o->rtspOptions.auth = o->http.auth;
    return std::string();
}

// Gives each tile its publisher as the sources find them, and ends the
// publishers of tiles that are gone, until the stop.
void PublishTiles(TileHub* hub, const std::string& pattern) {
    // The hub's tiles hold their subscribers by weak pointers, so this map must keep each
    // publisher alive for as long as it is to get frames.
    std::map<std::string, std::shared_ptr<Publisher>> publishers;  // by tile id
    while (!stopRequested) {
        // Without --publish the list stays empty and no publisher is made, but the loop still
        // runs: it also flushes the log's counts, returns memory and holds Run until the stop.
        const std::vector<std::string> ids = pattern.empty() ? std::vector<std::string>() : hub->Ids();
        for (const std::string& id : ids) {
            // A tile that already has its publisher keeps it; a second one would push the same
            // channel twice.
            if (publishers.count(id) != 0) continue;
            auto publisher = std::make_shared<Publisher>(PublishUrl(pattern, id), &stopRequested);
            publisher->Start();
            hub->SubscribeUnits(hub->FindTile(id), publisher);
            publishers.emplace(id, publisher);
        }
        for (auto it = publishers.begin(); it != publishers.end();) {
            if (std::find(ids.begin(), ids.end(), it->first) != ids.end()) {
                ++it;
                continue;
            }
            it->second->Stop();
            // erase returns the next entry, so the loop must not step on by itself here.
            it = publishers.erase(it);
        }
        FlushLeftOutLines();
        ReturnFreeMemory();
        // Five rounds a second: a new tile waits up to about 200 ms for its publisher, and a stop
        // is noticed as late.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The publishers left were given the address of stopRequested and see the stop there; Join
    // waits for them before the map lets them go.
    for (auto& entry : publishers) entry.second->Join();
}

// Serves until --seconds or a signal; the exit code.
int Run(const GatewayOptions& o) {
    RouteLibavLines();
    avformat_network_init();  // for RTSP push
    // Declared before the parts that hold its address, so it is destroyed after them.
    TileHub hub;
    HttpServer server(&hub);
    std::string error;
    if (!server.Start(o.http, &error)) return Fail(error);
    std::printf("http listening on %s%s\n", server.where().c_str(),
                o.http.tlsCert.empty() ? "" : " (TLS)");
    // Flushed at once, because with port 0 this line is how a script reading the output learns the
    // port.
    std::fflush(stdout);

    RtspOutlet rtsp(&hub, server.guesses());
    if (o.rtsp) {
        if (!rtsp.Start(o.rtspOptions, &error)) {
            server.Stop();
            return Fail(error);
        }
        // TakeHttpAddress has removed the brackets, so a colon in the address can only mean IPv6.
        // They are put back for printing, as in "[::1]:8554".
        const bool v6 = o.rtspOptions.address.find(':') != std::string::npos;
        std::printf("rtsp listening on %s%s%s:%u\n", v6 ? "[" : "", o.rtspOptions.address.c_str(),
                    v6 ? "]" : "", rtsp.port());
        std::fflush(stdout);
    }

    RelayEndpoint relay(&hub, &stopRequested);
    if (o.relayPort >= 0) {
        RelayOptions relayOptions = o.relay;
        // The option is an int only to have room for -1; here it lies between 0 and 65535, so the
        // cast loses nothing.
        relayOptions.port = static_cast<uint16_t>(o.relayPort);
        if (!relay.Start(relayOptions, &error)) {
            server.Stop();
            return Fail(error);
        }
        std::printf("relay endpoint listening on %s:%u\n", o.relay.address.c_str(), relay.port());
        std::fflush(stdout);
    }

    // The watchdog ends the run at --seconds, also while the login waits.
    const auto deadline = std::chrono::steady_clock::now() +
                          (o.seconds > 0 ? std::chrono::seconds(o.seconds)
                                         : std::chrono::hours(24 * 3650));
    // Started after the last early return: leaving Run without the join below would destroy a
    // running std::thread, which ends the process. Without --seconds the deadline lies about ten
    // years ahead.
    std::thread watchdog([deadline] {
        while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Changes nothing when a stop ended the loop; at the deadline this is what ends the run.
        stopRequested = true;
    });

    PhoneSource source(&hub, o.phone, &stopRequested);
    int status = 0;
    if (o.watchPhone && !source.Start(&error)) {
        // When the stop came during the start, the failure only follows from it: nothing is
        // printed and the exit code stays 0.
        if (!stopRequested) status = Fail(error);
        // A failed start takes the same way out as a normal stop: with the flag set, PublishTiles
        // returns at once and the shutdown below runs in full.
        stopRequested = true;
    }
    PublishTiles(&hub, o.publish);
    // The sources end before the outlets, so nothing reports into the hub while those shut down.
    // Join and Stop are also called on parts that were not started.
    source.Join();
    relay.Join();
    rtsp.Stop();
    server.Stop();
    // The watchdog looks at the flag every 100 ms, so this wait is short.
    watchdog.join();
    // With true, counts younger than a second are written too; they would otherwise be lost with
    // the process.
    FlushLeftOutLines(true);
    std::printf("gateway stopped\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, before anything here starts a thread.
    LimitAllocatorArenas();
    const std::vector<std::string> args = Arguments(argc, argv);
    // Looked for in all arguments before any is parsed, so --help works next to wrong or
    // incomplete options and exits 0.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
    }
    GatewayOptions options;
    // Phone and relay sources get the same limits, set before the flags are read.
    options.phone.limits = options.relay.limits = ReadSourceTimeLimits();
    const std::string complaint = ParseOptions(args, &options);
    if (!complaint.empty()) return BadUsage(complaint);
    // Writing to a connection that the other side has closed would otherwise kill the process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before Run, so an interrupt while the parts start sets the flag and leads to the
    // ordered shutdown.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    return Run(options);
}
