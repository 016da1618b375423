// Connection budgets and the guessing limit.
#include "gateway/admission.h"

#include "gateway/gateway_log.h"

namespace {

// Clients remembered for guessing; past it, those whose window ended go.
constexpr size_t kGuessTable = 4096;
constexpr auto kLimitLineGap = std::chrono::seconds(1);

}  // namespace

// The place this ticket already holds is released before it takes over the other's. Clearing
// other.admission_ leaves one owner, so the moved-from ticket's destructor gives nothing back. The
// move constructor comes through here too, with admission_ still null.
AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        if (admission_ != nullptr) admission_->Release(this);
        admission_ = other.admission_;
        client_ = std::move(other.client_);
        proven_ = other.proven_;
        other.admission_ = nullptr;
    }
    return *this;
}

AdmissionTicket::~AdmissionTicket() {
    if (admission_ != nullptr) admission_->Release(this);
}

void Admission::LogLimit(const std::string& what) {
    // Called with lock_ held; a flood makes one line a second, with a count.
    const auto now = std::chrono::steady_clock::now();
    // Held refusals are only counted. Of three within one second the first is written, and the
    // next line after the gap reports 2 more.
    if (now - lastLimitLine_ < kLimitLineGap) {
        ++limitLinesHeld_;
        return;
    }
    std::string line = what;
    if (limitLinesHeld_ > 0) {
        line += " (" + std::to_string(limitLinesHeld_) + " more refusals since the last line)";
    }
    lastLimitLine_ = now;
    limitLinesHeld_ = 0;
    GatewayLog("limit", line);
}

// Checks the whole server first, then the unproven share, then the client's own budget; the first
// one full names the refusal. The ticket must be empty, because its fields are overwritten without
// releasing a place it might hold.
bool Admission::Admit(const std::string& client, const std::string& peer, AdmissionTicket* ticket) {
    std::lock_guard<std::mutex> hold(lock_);
    // This creates an entry even for a client about to be refused; the refusal path below takes it
    // out again.
    Client& c = clients_[client];
    std::string refusal;
    // Every connection starts as unproven. With the default limits and a password set, 384
    // unproven ones refuse the next newcomer even if the total is below 512; Prove and Release
    // make room again.
    if (unproven_ + proven_ >= limits_.total) {
        refusal = "all " + std::to_string(limits_.total) + " connections taken";
        ++counts_.refusedTotal;
    } else if (authenticated_ && unproven_ >= limits_.unproven) {
        refusal = "the " + std::to_string(limits_.unproven) +
                  " connections for clients without a password taken";
        ++counts_.refusedTotal;
    } else if (c.unproven >= limits_.unprovenPerClient ||
               c.unproven + c.proven >= limits_.perClient) {
        refusal = "client " + client + " holds " + std::to_string(c.unproven + c.proven) +
                  " connections, its share";
        ++counts_.refusedClient;
    }
    if (!refusal.empty()) {
        // Without this, each refused newcomer would leave an empty entry behind and the map would
        // grow with the number of addresses seen. The reference c is dead after it.
        if (c.unproven + c.proven == 0) clients_.erase(client);
        LogLimit("503 to " + peer + ": " + refusal);
        return false;
    }
    ++c.unproven;
    ++unproven_;
    ++counts_.admitted;
    // From here on the ticket's destructor gives the place back, so the counters above must
    // already include it.
    ticket->admission_ = this;
    ticket->client_ = client;
    ticket->proven_ = false;
    return true;
}

// Moves one count from unproven to proven, per client and for the server. The sums stay the same,
// so no limit needs checking. A second call, a ticket of no or another Admission, or a server
// without a password changes nothing.
void Admission::Prove(AdmissionTicket* ticket) {
    std::lock_guard<std::mutex> hold(lock_);
    if (ticket->admission_ != this || ticket->proven_ || !authenticated_) return;
    Client& c = clients_[ticket->client_];
    --c.unproven;
    ++c.proven;
    --unproven_;
    ++proven_;
    // Release picks the counter to lower by this flag, so it must change under the same lock as
    // the counters.
    ticket->proven_ = true;
}

// Takes lock_ itself, and the mutex is not recursive: no ticket holding a place may end or be
// assigned to while lock_ is held.
void Admission::Release(AdmissionTicket* ticket) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = clients_.find(ticket->client_);
    if (found != clients_.end()) {
        Client& c = found->second;
        (ticket->proven_ ? c.proven : c.unproven) -= 1;
        // The entry goes with the client's last connection, so the map holds only clients with
        // open ones.
        if (c.unproven + c.proven <= 0) clients_.erase(found);
    }
    (ticket->proven_ ? proven_ : unproven_) -= 1;
    ticket->admission_ = nullptr;
}

// Asks without counting an attempt; only WrongPassword raises the number. The window runs from the
// first wrong password and does not slide: ten wrong ones in the first five seconds still block
// until second 60.
bool Admission::MayGuess(const std::string& client, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = guesses_.find(client);
    if (found == guesses_.end()) return true;
    if (now - found->second.windowStart >= limits_.guessWindow) {
        guesses_.erase(found);
        return true;
    }
    if (found->second.wrong < limits_.guesses) return true;
    ++counts_.guessesRefused;
    return false;
}

void Admission::WrongPassword(const std::string& client, const std::string& peer,
                              std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    // The sweep walks the whole table, so it runs only when the table is full.
    if (guesses_.size() >= kGuessTable) {
        for (auto it = guesses_.begin(); it != guesses_.end();) {
            it = now - it->second.windowStart >= limits_.guessWindow ? guesses_.erase(it)
                                                                     : std::next(it);
        }
        // Still full: a guesser with this many addresses starts afresh.
        if (guesses_.size() >= kGuessTable) guesses_.clear();
    }
    // try_emplace leaves an existing entry alone, so a client with a running window keeps its
    // start and count; an expired window is restarted here in case MayGuess did not drop it.
    auto [entry, fresh] = guesses_.try_emplace(client, Guesses{0, now});
    if (!fresh && now - entry->second.windowStart >= limits_.guessWindow)
        entry->second = Guesses{0, now};
    // Equality, not "at least", so the line is written once per window, however many wrong
    // passwords follow.
    if (++entry->second.wrong == limits_.guesses) {
        GatewayLog("limit", "client " + client + " (last from " + peer + ") sent " +
                                std::to_string(limits_.guesses) + " wrong passwords within " +
                                std::to_string(limits_.guessWindow.count()) +
                                " s: its logins are refused with 429 until the window ends");
    }
}

// The open figures are filled in from the live counters under the same lock, so they agree with
// each other and with the totals.
AdmissionCounts Admission::Counts() const {
    std::lock_guard<std::mutex> hold(lock_);
    AdmissionCounts out = counts_;
    out.open = unproven_ + proven_;
    out.openProven = proven_;
    return out;
}
