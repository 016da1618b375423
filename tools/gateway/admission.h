// Who may hold one of the HTTP server's connections, so that no client can
// spend the server for the others: a budget for the whole server and one per
// client (an address; an IPv6 client's /64), each with room kept for
// connections that authenticated, and the guessing limit for wrong
// passwords per client. Over a limit the caller answers 503 (429 for
// guessing); the limit's line goes to the log, at most one a second per
// kind. Sessions call it from the server's thread; a ticket may end on any
// thread, so one lock guards it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

struct AdmissionLimits {
    int total = 512;  // every connection, within the descriptors the server keeps
    // With authentication on, connections not (yet) authenticated take at
    // most this many, so the rest stays for those who did.
    int unproven = 384;
    int unprovenPerClient = 64;
    int perClient = 128;  // authenticated ones included
    int guesses = 10;     // wrong passwords a client may send per window
    std::chrono::seconds guessWindow{60};
};

class Admission;

// A connection's place in the budgets, held by its session (HTTP, then
// WebSocket) and given back when the ticket ends.
class AdmissionTicket {
public:
    AdmissionTicket() = default;
    AdmissionTicket(AdmissionTicket&& other) noexcept { *this = std::move(other); }
    AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
    ~AdmissionTicket();
    bool proven() const { return proven_; }
    const std::string& client() const { return client_; }

private:
    friend class Admission;
    Admission* admission_ = nullptr;
    std::string client_;
    bool proven_ = false;
};

struct AdmissionCounts {
    uint64_t admitted = 0, refusedTotal = 0, refusedClient = 0, guessesRefused = 0;
    int open = 0, openProven = 0;
};

class Admission {
public:
    // authenticated: whether the server asks for a password (without one,
    // nobody proves anything and only the per-client budget applies).
    Admission(const AdmissionLimits& limits, bool authenticated)
        : limits_(limits), authenticated_(authenticated) {}

    // A new connection from client (ClientKey's text) at peer (for the
    // log), into an empty ticket. False, with the limit logged, when a
    // budget is full.
    bool Admit(const std::string& client, const std::string& peer, AdmissionTicket* ticket);
    // The connection authenticated: it moves to the share kept for such
    // connections while its client's budget has room; stays otherwise.
    void Prove(AdmissionTicket* ticket);

    // Whether client may try a password now.
    bool MayGuess(const std::string& client, std::chrono::steady_clock::time_point now);
    // A wrong password from client; logs the one that reaches the limit.
    void WrongPassword(const std::string& client, const std::string& peer,
                       std::chrono::steady_clock::time_point now);

    AdmissionCounts Counts() const;

private:
    friend class AdmissionTicket;
    struct Client {
        int unproven = 0, proven = 0;
    };
    struct Guesses {
        int wrong = 0;
        std::chrono::steady_clock::time_point windowStart;
    };

    void Release(AdmissionTicket* ticket);
    void LogLimit(const std::string& what);

    const AdmissionLimits limits_;
    const bool authenticated_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, Guesses> guesses_;
    int unproven_ = 0, proven_ = 0;
    AdmissionCounts counts_;
    std::chrono::steady_clock::time_point lastLimitLine_{};
    uint64_t limitLinesHeld_ = 0;
};
