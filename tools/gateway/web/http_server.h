// The browser outlet: an HTTP server (Boost.Beast over Asio, one thread;
// HTTPS with OpenSSL when given a certificate) that serves the page, the
// tiles' status, their snapshots, the metrics, and WebSockets carrying the
// tiles' fragmented MP4 (a page's one for all its tiles, or one of a tile).
// Every other path is 404; nothing is read from disk. All of its state
// belongs to its one thread, but for the budgets and counters
// (http_context.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "gateway/web/http_options.h"

class GuessLimit;
class TileHub;

class HttpServer {
public:
    explicit HttpServer(TileHub* hub);
    ~HttpServer();
    // Binds and starts serving; port 0 picks a free port.
    bool Start(const HttpOptions& options, std::string* error);
    uint16_t port() const;
    // The first bound address and its port: "127.0.0.1:8080", "[::1]:8080".
    std::string where() const;
    // Closes every connection and ends the thread.
    void Stop();
    // The guessing limit on the password, for the other outlets that take
    // the same one.
    GuessLimit* guesses();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};
