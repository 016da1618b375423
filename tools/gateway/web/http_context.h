// What every session of the HTTP server shares: the hub, the options, the
// budgets, the TLS context, the counters and the snapshots made. Made by
// HttpServer before it serves; outlives every session. The counters are
// atomic; the snapshots belong to the server's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "gateway/guard/admission.h"
#include "gateway/guard/guess_limit.h"
#include "gateway/web/http_options.h"
#include "gateway/web/metrics.h"

class TileHub;

struct HttpContext {
    TileHub* hub = nullptr;
    HttpOptions options;
    std::string credentials;  // "USER:PASS", empty without authentication
    std::unique_ptr<Admission> admission;
    GuessLimit guesses;
    std::unique_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP

    std::atomic<uint64_t> requests{0}, webSockets{0}, idleClosed{0}, hostRefused{0},
        originRefused{0}, loginsFailed{0};
    HttpCounters Counters() const {
        return {requests,      webSockets,   idleClosed,         hostRefused,
                originRefused, loginsFailed, guesses.refused()};
    }
    bool TrustedProxy(const std::string& address) const {
        return std::find(options.trustProxies.begin(), options.trustProxies.end(), address) !=
               options.trustProxies.end();
    }

    // A tile's JPEG, made once per key frame.
    struct Snapshot {
        std::shared_ptr<const std::vector<uint8_t>> keyFrame;
        std::string jpeg;
    };
    std::map<int, Snapshot> snapshots;
};

// A request's headers must be whole within this; a connection that has not
// authenticated within kAuthTime of its accept is closed.
constexpr auto kHeaderTime = std::chrono::seconds(5);
constexpr auto kAuthTime = std::chrono::seconds(10);
constexpr const char* kServerName = "mobilestream-gateway";

// An address as the log and the checks write it: IPv4-mapped IPv6 as IPv4.
std::string AddressText(const boost::asio::ip::address& address);
// "192.0.2.1:5000", "[2001:db8::1]:5000".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

