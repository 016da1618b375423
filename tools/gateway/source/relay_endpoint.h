// The relay endpoint: listens for the library's outbound relay connections
// and shows each recorder's channel as a tile of its own, keyed by the
// recorder's address and the channel. A second connection with the same key
// replaces the first. Only recorders on the allowed list get in, each
// address with its share of the slots (relay_slots.h); a connection that
// delivers no whole frame within the frame limit is closed, and a tile whose
// recorder has been gone for the relay-gone time is removed. Each connection
// runs on a thread of its own; all stop within a quarter of a second of the
// stop flag or of losing their slot, or at the end of a reply wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/connection.h"
#include "common/mutex.h"
#include "gateway/guard/address_range.h"
#include "gateway/guard/relay_slots.h"
#include "gateway/guard/time_limits.h"
#include "gateway/hub/tile_hub.h"

struct RelayOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;               // 0 picks a free port
    std::vector<AddressRange> allow;  // empty: every address that reaches it
    RelaySlotLimits slots;
    SourceTimeLimits limits;
};

class RelayEndpoint {
public:
    RelayEndpoint(TileHub* hub, const std::atomic<bool>* stop);
    ~RelayEndpoint();
    // Listens and starts the accepting thread.
    bool Start(const RelayOptions& options, std::string* error);
    uint16_t port() const { return port_; }
    void Join();

private:
    // What a connection's thread and the acceptor share.
    struct Flags {
        std::atomic<bool> done{false}, registered{false};
        std::atomic<bool> evicted{false};  // its slot went to another recorder
    };
    struct Served {
        std::thread thread;
        std::shared_ptr<Flags> flags;
        std::string host, peer;
        Clock::time_point opened;
    };
    // One key's tile and the connection that feeds it now.
    struct Feed {
        int tile = -1;
        std::string peer;  // of the connection that feeds it
        std::shared_ptr<std::atomic<bool>> replaced;  // that connection's: set when a new one takes over
        bool live = false;
        Clock::time_point goneAt{};
    };

    void AcceptLoop();
    void RemoveGone();
    // Whether the new connection from host at peer gets a slot; closes
    // another's for it when the shares say so.
    bool TakeSlot(const std::string& host, const std::string& peer);
    void Serve(std::unique_ptr<Connection> connection, const std::string& peer, Flags* flags);

    TileHub* hub_;
    const std::atomic<bool>* stop_;
    RelayOptions options_;
    ListeningSocket listener_;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<Served> served_;  // the acceptor's own
    Mutex mutex_;                 // taken before the hub's locks
    std::map<std::string, Feed> feeds_ GUARDED_BY(mutex_);  // by tile id
};
