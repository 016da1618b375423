// The guessing limit on the password: a client (an address, an IPv6
// client's /64, or the client a trusted proxy names) may send so many wrong
// passwords per window, and all clients together so many; past either, the
// password is not checked and the request gets 429, also when it is right,
// or guessing would go on with the answer telling. Once every client
// together is over, only clients that logged in before are checked.
//
// The tables of clients are bounded: when full, the least recent entry goes,
// never the whole table. Sessions call it from the server's thread; one lock
// guards it for the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

struct GuessLimits {
    int perClient = 10;  // wrong passwords a client may send per window
    int overall = 100;   // and all clients together
    std::chrono::seconds window{60};
    size_t clients = 4096;  // clients remembered with their wrong passwords
    size_t loggedIn = 4096;  // and clients that logged in
    std::chrono::hours loggedInFor{24};
};

class GuessLimit {
public:
    using Time = std::chrono::steady_clock::time_point;
    explicit GuessLimit(const GuessLimits& limits = GuessLimits{}) : limits_(limits) {}

    // Whether a password from client may be checked now.
    bool MayGuess(const std::string& client, Time now);
    // A wrong password from client at peer (for the log); logs the one
    // that reaches a limit.
    void Wrong(const std::string& client, const std::string& peer, Time now);
    // The right password from client.
    void Right(const std::string& client, Time now);

    uint64_t refused() const;

private:
    // A table of clients with the least recently touched at its back.
    template <typename Value>
    struct Recent {
        struct Slot {
            Value value;
            std::list<std::string>::iterator place;
        };
        std::unordered_map<std::string, Slot> slots;
        std::list<std::string> order;  // most recent first
        Value* Find(const std::string& key);
        Value& Touch(const std::string& key, size_t capacity);
        void Erase(const std::string& key);
    };
    struct Guesses {
        int wrong = 0;
        Time windowStart;
    };

    const GuessLimits limits_;
    mutable Mutex lock_;
    Recent<Guesses> clients_ GUARDED_BY(lock_);
    Recent<Time> loggedIn_ GUARDED_BY(lock_);
    int overallWrong_ GUARDED_BY(lock_) = 0;
    Time overallStart_ GUARDED_BY(lock_){};
    uint64_t refused_ GUARDED_BY(lock_) = 0;
};
