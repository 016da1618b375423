// The phone source: watches a serving library as a phone, one viewing
// connection per channel, each on a thread of its own that reports into the
// TileHub. A channel's connection is opened when the first outlet takes its
// tile (or at once for the channels kept open), and closed once nobody has
// taken it for the linger time. Every thread stops within a quarter of a
// second of the stop flag, or at the end of a connect or reply wait (3 s at
// most).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gateway/guard/time_limits.h"
#include "gateway/hub/tile_hub.h"

struct PhoneSourceOptions {
    std::string host;
    uint16_t port = 0;
    std::vector<int> channels;  // empty: every channel the login reports
    std::vector<int> always;    // open whether anyone watches or not
    std::string user = "admin", password = "admin";
    int8_t clientVersion = 2;
    SourceTimeLimits limits;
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
    struct Attempt {
        uint64_t source = 0;  // the tile's source number of the last connection that streamed
        bool reached = false;   // the recorder answered the connect
        bool streamed = false;  // and started the stream
        bool askedServed = false;  // a refused open asked the recorder's channel count
        int served = -1;           // that count; -1 when its login did not tell it
    };
    // One connection's life: connect, open, stream; why it ended, empty when
    // it was closed because nobody watched.
    std::string WatchOnce(int channel, int tile, bool always, Attempt* attempt);

    TileHub* hub_;
    PhoneSourceOptions options_;
    const std::atomic<bool>* stop_;
    std::vector<std::thread> threads_;
};

// Channel lists as the option takes them: "0,2,5".
bool ParseChannelList(const std::string& text, std::vector<int>* channels);
