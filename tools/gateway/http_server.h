// The browser outlet: an HTTP server (Boost.Beast over Asio, one thread)
// that serves the page, the tiles' status and one WebSocket per watched
// tile carrying its fragmented MP4. Every other path is 404; nothing is read
// from disk. All of its state belongs to its one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class TileHub;

struct HttpOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8080;
    std::string auth;  // USER:PASS for HTTP basic, empty for none
};

class HttpServer {
public:
    explicit HttpServer(TileHub* hub);
    ~HttpServer();
    // Binds and starts serving; port 0 picks a free port.
    bool Start(const HttpOptions& options, std::string* error);
    uint16_t port() const;
    // Closes every connection and ends the thread.
    void Stop();

    struct Impl;  // the sessions' view of the server

private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// The page: tiles, their status, the players.
extern const char kGatewayPage[];
