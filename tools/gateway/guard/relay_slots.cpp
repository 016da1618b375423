// The relay endpoint's shares of slots.
#include "gateway/guard/relay_slots.h"

#include <map>
#include <tuple>

// Decides whether a relay connection from host gets a slot, and which held one must go for it; it
// closes nothing itself, and victim is an index into held. Below the total everyone is admitted.
// When full, a host already at its share is refused; otherwise the host with the most connections
// beyond its share gives one, unregistered before registered, then the oldest. With a total of 4
// and a share of 2, hosts holding 3 and 1 let a third in at the first one's cost, but 2 and 2
// refuse it.
RelaySlotChoice ChooseRelaySlot(const std::vector<RelayHolder>& held, const std::string& host,
                                const RelaySlotLimits& limits) {
    RelaySlotChoice choice;
    if (static_cast<int>(held.size()) < limits.total) {
        choice.admitted = true;
        return choice;
    }
    std::map<std::string, int> counts;
    for (const RelayHolder& h : held) ++counts[h.host];
    const std::string total = "all " + std::to_string(limits.total) + " relay connections taken";
    const std::string share = "its share is " + std::to_string(limits.share);
    // A host without connections gets a count of 0 here, which passes for any positive share.
    if (counts[host] >= limits.share) {
        choice.refusal = total + ", and " + host + " already holds " +
                         std::to_string(counts[host]) + " (" + share + ")";
        return choice;
    }
    // The address furthest beyond its share, then its unregistered, then
    // its oldest connection.
    std::tuple<int, bool, std::chrono::steady_clock::duration> best{};
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < held.size(); ++i) {
        const RelayHolder& h = held[i];
        const int count = counts[h.host];
        // A host exactly at its share keeps all its connections; only those above it can lose one.
        if (count <= limits.share) continue;
        const auto rank = std::make_tuple(count, !h.registered, now - h.opened);
        if (choice.victim < 0 || rank > best) {
            choice.victim = static_cast<int>(i);
            best = rank;
        }
    }
    if (choice.victim < 0) {
        choice.refusal = total + ", none beyond an address's share of " +
                         std::to_string(limits.share);
        return choice;
    }
    choice.admitted = true;
    return choice;
}
