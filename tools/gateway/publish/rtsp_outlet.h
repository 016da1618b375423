// The RTSP outlet: every tile as rtsp://HOST:PORT/ID (RTP over TCP or UDP)
// for the players and recorders people point at cameras, served by
// gst-rtsp-server on a GLib main loop of its own, with a few threads for its
// clients. Its parts: the mounts that follow the tiles (rtsp_mounts.h), each
// media's feed (rtsp_feed.h), the bounds on the clients (rtsp_clients.h)
// and, with a password, basic authentication under the HTTP server's
// guessing limit (rtsp_auth.h); the table of clients and each feed have a
// lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class GuessLimit;
class TileHub;

struct RtspOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8554;  // 0 picks a free one
    std::string auth;      // USER:PASS, empty for none
};

class RtspOutlet {
public:
    // guesses: the HTTP server's guessing limit, which the RTSP clients share.
    RtspOutlet(TileHub* hub, GuessLimit* guesses);
    ~RtspOutlet();
    bool Start(const RtspOptions& options, std::string* error);
    uint16_t port() const;
    // Closes every client and ends the threads.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};
