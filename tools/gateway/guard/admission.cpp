// Connection budgets and the fair share of a full server.
#include "gateway/guard/admission.h"

#include <tuple>
#include <utility>

#include "gateway/log/gateway_log.h"

namespace {

// A flood of refusals or of closings makes about a line a second each.
constexpr LogThrottle kRefusalLines{"refusals", 1, 1};
constexpr LogThrottle kClosingLines{"connections closed for others", 1, 1};

}  // namespace

// Entries are found by number and do not point back at their ticket, so a move changes only the
// two tickets. Clearing the other's admission_ keeps its destructor from giving the place back a
// second time.
AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        // The place already held goes back first, while entry_ still names it; the lines below
        // overwrite that number.
        if (admission_ != nullptr) admission_->Release(this);
        admission_ = std::exchange(other.admission_, nullptr);
        entry_ = other.entry_;
        id_ = std::move(other.id_);
        proven_ = other.proven_;
        viaProxy_ = other.viaProxy_;
    }
    return *this;
}

AdmissionTicket::~AdmissionTicket() {
    if (admission_ != nullptr) admission_->Release(this);
}

void AdmissionTicket::Active() {
    if (admission_ == nullptr) return;
    MutexLock hold(admission_->lock_);
    const auto found = admission_->entries_.find(entry_);
    // The entry can be gone while the ticket lives on, once Admit gave its place to a newcomer;
    // there is nothing to mark then.
    if (found != admission_->entries_.end()) {
        found->second.active = std::chrono::steady_clock::now();
    }
}

void AdmissionTicket::OnEvict(std::function<void()> close) {
    if (admission_ == nullptr) return;
    // Declared before the lock holder and so destroyed after it: whatever the replaced callback
    // captured ends with the lock free, even if that gives back a ticket and comes into Release.
    std::function<void()> old;  // destroyed outside the lock
    MutexLock hold(admission_->lock_);
    const auto found = admission_->entries_.find(entry_);
    if (found != admission_->entries_.end()) {
        old = std::exchange(found->second.evict, std::move(close));
    }
}

// The counters are picked by the entry's id and proven flag, so both must be the same when it is
// counted out as when it was counted in. Whoever changes either calls this with -1, makes the
// change, then calls it with 1.
void Admission::Count(const Entry& entry, int step) {
    Client& c = clients_[entry.id.client];
    (entry.proven ? c.proven : c.unproven) += step;
    // Clients without connections leave the table, so it grows only with those present. The
    // reference c is dead after this and must not be used below.
    if (c.unproven + c.proven <= 0) clients_.erase(entry.id.client);
    (entry.proven ? proven_ : unproven_) += step;
    // Groups count unproven connections only, since those are the ones Victim may take; proven
    // ones never make a group look bigger.
    if (entry.proven) return;
    int& group = groups_[entry.id.group];
    group += step;
    if (group <= 0) groups_.erase(entry.id.group);
}

int Admission::GroupCount(const std::string& group) const {
    const auto found = groups_.find(group);
    return found == groups_.end() ? 0 : found->second;
}

int Admission::ClientCount(const std::string& client) const {
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.unproven;
}

// Walks all entries, so its cost grows with the open connections, but Admit calls it only when a
// room is full. Say the newcomer's group holds 2, another 5 and a third 9: both others could give,
// and the third does, through its client with the most connections. A group that also holds 2
// gives nothing.
std::unordered_map<uint64_t, Admission::Entry>::iterator Admission::Victim(
    const ClientId& newcomer) {
    const int newGroup = GroupCount(newcomer.group);
    const int newClient = ClientCount(newcomer.client);
    auto best = entries_.end();
    std::tuple<int, int, std::chrono::steady_clock::duration> bestRank{};
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        // Authenticated connections and those whose session has set no OnEvict callback are passed
        // over; without a callback there would be no way to close them.
        if (e.proven || !e.evict) continue;
        const int group = GroupCount(e.id.group);
        const int client = ClientCount(e.id.client);
        // Another group gives a place when it holds more than the
        // newcomer's; within its own group, a client that holds more.
        const bool gives = e.id.group != newcomer.group ? group > newGroup : client > newClient;
        if (!gives) continue;
        // Tuples compare from left to right: the group's count decides, then the client's, and the
        // idle time only among equals, where the longest idle wins.
        const auto rank = std::make_tuple(group, client, now - e.active);
        if (best == entries_.end() || rank > bestRank) {
            best = it;
            bestRank = rank;
        }
    }
    return best;
}

// The checks and the insertion share one hold of the lock, so two callers cannot both take the
// last place. The client's own share comes first, then the rooms, then the search for a connection
// to close.
bool Admission::Admit(const ClientId& client, const std::string& peer, bool viaProxy,
                      AdmissionTicket* ticket) {
    std::function<void()> evict;
    {
        MutexLock hold(lock_);
        const auto found = clients_.find(client.client);
        const Client c = found == clients_.end() ? Client{} : found->second;
        std::string full;
        // With the default limits a client is refused at 64 unproven connections, or at 128
        // together, such as 30 unproven and 98 proven. A proxy's connection skips this but still
        // counts towards the rooms below.
        if (!viaProxy && (c.unproven >= limits_.unprovenPerClient ||
                          c.unproven + c.proven >= limits_.perClient)) {
            // This comes before any search for a victim, so a client at its own share cannot push
            // others out.
            ++counts_.refusedClient;
            GatewayLog("limit", kRefusalLines,
                       "503 to " + peer + ": client " + client.client + " holds " +
                           std::to_string(c.unproven + c.proven) + " connections, its share");
            return false;
        }
        // By default the second case applies at 384 unproven connections even if 128 places are
        // free. A victim is always unproven, so closing one makes space in either case.
        if (unproven_ + proven_ >= limits_.total) {
            full = "all " + std::to_string(limits_.total) + " connections taken";
        } else if (authenticated_ && unproven_ >= limits_.unproven) {
            full = "the " + std::to_string(limits_.unproven) +
                   " connections for clients without a password taken";
        }
        if (!full.empty()) {
            const auto victim = Victim(client);
            if (victim == entries_.end()) {
                ++counts_.refusedTotal;
                GatewayLog("limit", kRefusalLines,
                           "503 to " + peer + ": " + full + ", and no client holds more than " +
                               client.client);
                return false;
            }
            const Entry& gone = victim->second;
            // Looked up before the victim is counted out, so the logged number includes the
            // connection being closed. The line is also written before the erase, which destroys
            // the entry that gone refers to.
            const auto held = clients_.find(gone.id.client);
            GatewayLog("limit", kClosingLines,
                       "closed " + gone.peer + ", the least recently active of client " +
                           gone.id.client + "'s " +
                           std::to_string(held == clients_.end() ? 0 : held->second.unproven) +
                           " connections, for " + peer + ": " + full);
            // The callback is saved before its entry is erased. The place is counted out right
            // here, not when the closed session ends; its ticket's later Release finds no entry
            // and leaves the counters alone.
            evict = std::move(victim->second.evict);
            Count(victim->second, -1);
            entries_.erase(victim);
            ++counts_.evicted;
        }
        // Numbers only go up and are not reused, so a ticket that outlives its entry cannot reach
        // a newer connection's.
        const uint64_t id = nextId_++;
        Entry& entry = entries_[id];
        entry.id = client;
        entry.peer = peer;
        entry.viaProxy = viaProxy;
        entry.active = std::chrono::steady_clock::now();
        Count(entry, 1);
        ++counts_.admitted;
        // The ticket must come in empty: a place it still held would be overwritten here without
        // being given back, and its entry would stay counted.
        ticket->admission_ = this;
        ticket->entry_ = id;
        ticket->id_ = client;
        ticket->proven_ = false;
        ticket->viaProxy_ = viaProxy;
    }
    // Outside the lock: the session closes its socket, which ends it later.
    if (evict) evict();
    return true;
}

void Admission::Prove(AdmissionTicket* ticket) {
    MutexLock hold(lock_);
    // Without authentication this does nothing, and a second call for the same ticket changes
    // nothing either.
    if (ticket->admission_ != this || ticket->proven_ || !authenticated_) return;
    const auto found = entries_.find(ticket->entry_);
    if (found == entries_.end()) return;
    // Out under the old flag, in under the new one: the total stays the same, while the client,
    // its group and the unproven room each lose one unproven connection. No limit is checked.
    Count(found->second, -1);
    found->second.proven = true;
    Count(found->second, 1);
    ticket->proven_ = true;
}

// Moves the connection between clients' counts without checking a limit. When the requests change
// from client A to B, A's count drops by one, and A leaves the table if that was its last, while
// B's rises by one.
void Admission::Rekey(AdmissionTicket* ticket, const ClientId& client) {
    MutexLock hold(lock_);
    if (ticket->admission_ != this) return;
    const auto found = entries_.find(ticket->entry_);
    if (found == entries_.end() || found->second.id.client == client.client) return;
    Count(found->second, -1);
    found->second.id = client;
    Count(found->second, 1);
    ticket->id_ = client;
}

void Admission::Release(AdmissionTicket* ticket) {
    std::function<void()> evict;  // destroyed outside the lock
    {
        MutexLock hold(lock_);
        const auto found = entries_.find(ticket->entry_);
        // Not there: its place went to another, and was counted out then.
        if (found != entries_.end()) {
            evict = std::move(found->second.evict);
            Count(found->second, -1);
            entries_.erase(found);
        }
    }
    // An empty ticket is skipped by the destructor and by move assignment, so a place is given
    // back once.
    ticket->admission_ = nullptr;
}

AdmissionCounts Admission::Counts() const {
    MutexLock hold(lock_);
    AdmissionCounts out = counts_;
    // The open numbers are filled in on the copy from the live counters; those fields in counts_
    // itself are not kept up to date.
    out.open = unproven_ + proven_;
    out.openProven = proven_;
    return out;
}
