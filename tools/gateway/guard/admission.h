// Who may hold one of the HTTP server's connections, so that a few clients
// cannot spend the server for the others. A client is an address (an IPv6
// client its /64), and clients group by their network (an IPv6 /48, an IPv4
// address alone), since one network can have thousands of addresses.
//
// Each client holds a bounded number of connections; with authentication
// on, those not (yet) authenticated share a room of their own and the rest
// stays for those who did. When the server or that room is full, a new
// connection takes the place of the least recently active unauthenticated
// connection of the group holding the most (within the newcomer's own
// group, of its client holding the most), if that holds more than the
// newcomer's: so each client's share shrinks as clients grow, and a client
// with few connections always gets in. Otherwise the caller answers 503.
//
// Sessions call it from the server's thread, which is also where a
// connection is closed for another; a ticket may end on any thread, so one
// lock guards it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

struct AdmissionLimits {
    int total = 512;  // every connection, within the descriptors the server keeps
    // With authentication on, connections not (yet) authenticated take at
    // most this many, so the rest stays for those who did.
    int unproven = 384;
    int unprovenPerClient = 64;
    int perClient = 128;  // authenticated ones included
};

// Whom a connection counts for: ClientKey and ClientGroup of its address.
struct ClientId {
    std::string client, group;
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
    const std::string& client() const { return id_.client; }
    const ClientId& id() const { return id_; }
    // Whether the connection comes from a trusted proxy, which names its
    // client in each request.
    bool viaProxy() const { return viaProxy_; }

    // The connection did something for its client (a request read, video
    // sent): the least recently active go first.
    void Active();
    // How to close the connection when its place goes to another; called on
    // the server's thread. Without it, the connection keeps its place.
    void OnEvict(std::function<void()> close);

private:
    friend class Admission;
    Admission* admission_ = nullptr;
    uint64_t entry_ = 0;
    ClientId id_;
    bool proven_ = false, viaProxy_ = false;
};

struct AdmissionCounts {
    uint64_t admitted = 0, refusedTotal = 0, refusedClient = 0, evicted = 0;
    int open = 0, openProven = 0;
};

class Admission {
public:
    // authenticated: whether the server asks for a password (without one,
    // nobody proves anything and every connection may give its place).
    Admission(const AdmissionLimits& limits, bool authenticated)
        : limits_(limits), authenticated_(authenticated) {}

    // A new connection from client at peer (for the log) into an empty
    // ticket; viaProxy: from a trusted proxy, which carries many clients and
    // so has no client's bounds. Closes another connection for it when the
    // rule says so; false, with the limit logged, when it must be refused.
    bool Admit(const ClientId& client, const std::string& peer, bool viaProxy,
               AdmissionTicket* ticket);
    // The connection authenticated: it moves to the room kept for such
    // connections.
    void Prove(AdmissionTicket* ticket);
    // A trusted proxy's connection now carries this client's requests.
    void Rekey(AdmissionTicket* ticket, const ClientId& client);

    AdmissionCounts Counts() const;

private:
    friend class AdmissionTicket;
    struct Entry {
        ClientId id;
        std::string peer;
        bool proven = false, viaProxy = false;
        std::chrono::steady_clock::time_point active;
        std::function<void()> evict;
    };
    struct Client {
        int unproven = 0, proven = 0;
    };

    void Release(AdmissionTicket* ticket) EXCLUDES(lock_);
    // Counts the entry in or out of its client and group.
    void Count(const Entry& entry, int step) REQUIRES(lock_);
    // The unauthenticated connections of a group, and of a client.
    int GroupCount(const std::string& group) const REQUIRES(lock_);
    int ClientCount(const std::string& client) const REQUIRES(lock_);
    // The connection whose place the newcomer takes, or entries_.end().
    std::unordered_map<uint64_t, Entry>::iterator Victim(const ClientId& newcomer) REQUIRES(lock_);

    const AdmissionLimits limits_;
    const bool authenticated_;
    mutable Mutex lock_;
    std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(lock_);
    std::unordered_map<std::string, Client> clients_ GUARDED_BY(lock_);
    // unauthenticated connections
    std::unordered_map<std::string, int> groups_ GUARDED_BY(lock_);
    uint64_t nextId_ GUARDED_BY(lock_) = 1;
    int unproven_ GUARDED_BY(lock_) = 0;
    int proven_ GUARDED_BY(lock_) = 0;
    AdmissionCounts counts_ GUARDED_BY(lock_);
};
