// The gateway's two sources of frames. The phone source connects to a
// serving library as a phone, one viewing connection per channel, and
// reconnects with a bounded back-off. The relay endpoint listens for the
// library's outbound relay connections. Each connection runs on a thread of
// its own and reports into the TileHub; all of them stop within a quarter
// of a second of the stop flag, or at the end of a connect or reply wait
// (3 s at most).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tile_hub.h"
#include "phone_client/connection.h"

struct PhoneSourceOptions {
    std::string host;
    uint16_t port = 0;
    std::vector<int> channels;  // empty: every channel the login reports
    std::string user = "admin", password = "admin";
    int8_t clientVersion = 2;
};

class PhoneSource {
public:
    PhoneSource(TileHub* hub, const PhoneSourceOptions& options, const std::atomic<bool>* stop);
    ~PhoneSource();
    // Takes the channel list (logging in for it when none was given) and
    // starts one thread per channel. False with a reason when the login
    // cannot tell the channels before the stop flag.
    bool Start(std::string* error);
    void Join();

private:
    void Watch(int channel, int tile);

    TileHub* hub_;
    PhoneSourceOptions options_;
    const std::atomic<bool>* stop_;
    std::vector<std::thread> threads_;
};

class RelayEndpoint {
public:
    RelayEndpoint(TileHub* hub, const std::atomic<bool>* stop);
    ~RelayEndpoint();
    // Listens and starts the accepting thread; port 0 picks a free port.
    bool Start(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    void Join();

private:
    struct Served {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void AcceptLoop();
    void Serve(std::unique_ptr<Connection> connection, const std::string& peer);

    TileHub* hub_;
    const std::atomic<bool>* stop_;
    ListeningSocket listener_;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<Served> served_;  // the acceptor's own
};

// Channel lists as the option takes them: "0,2,5".
bool ParseChannelList(const std::string& text, std::vector<int>* channels);
