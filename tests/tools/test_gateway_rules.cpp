// The gateway's rules of who gets a place, where loopback cannot show them:
// thousands of IPv6 clients of one network, and the order in which places
// and remembered clients go.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/guard/admission.h"
#include "gateway/guard/guess_limit.h"
#include "gateway/guard/relay_slots.h"
#include "gateway/guard/request_checks.h"

namespace {

ClientId Of(const std::string& address) { return {ClientKey(address), ClientGroup(address)}; }

// Connections as the server holds them: each one's ticket, and whether its
// place went to another.
class Server {
public:
    Server(const AdmissionLimits& limits, bool authenticated) : admission_(limits, authenticated) {}
    // The new connection's index, or -1 when refused.
    int Connect(const std::string& address) {
        auto held = std::make_unique<Held>();
        held->address = address;
        if (!admission_.Admit(Of(address), address + ":1", false, &held->ticket)) return -1;
        Held* raw = held.get();
        held->ticket.OnEvict([raw] { raw->evicted = true; });
        held_.push_back(std::move(held));
        return static_cast<int>(held_.size()) - 1;
    }
    void Prove(int i) { admission_.Prove(&held_[static_cast<size_t>(i)]->ticket); }
    void Active(int i) { held_[static_cast<size_t>(i)]->ticket.Active(); }
    bool evicted(int i) const { return held_[static_cast<size_t>(i)]->evicted; }
    // Connections still open, by address.
    std::map<std::string, int> Open() const {
        std::map<std::string, int> open;
        for (const auto& h : held_) {
            if (!h->evicted) ++open[h->address];
        }
        return open;
    }
    AdmissionCounts counts() const { return admission_.Counts(); }

private:
    struct Held {
        std::string address;
        AdmissionTicket ticket;
        bool evicted = false;
    };
    Admission admission_;
    std::vector<std::unique_ptr<Held>> held_;
};

std::string Ipv6Of48(int i) {
    char text[64];
    std::snprintf(text, sizeof(text), "2001:db8:1:%x::1", i);
    return text;
}

TEST(AdmissionTest, ANetworkOfThousandsOfClientsGivesWayToOthers) {
    Server server(AdmissionLimits{}, false);
    // Every place taken by one connection each of 512 /64s of one /48.
    for (int i = 0; i < 512; ++i) ASSERT_GE(server.Connect(Ipv6Of48(i)), 0) << i;
    // Another of its /64s takes the place of one of its own network's.
    const int own = server.Connect(Ipv6Of48(600));
    EXPECT_GE(own, 0);
    EXPECT_EQ(server.Open().size(), 512u);
    // Clients of other networks get as many places as the per-client bound.
    for (int i = 0; i < 64; ++i) {
        EXPECT_GE(server.Connect("203.0.113.5"), 0) << i;
        EXPECT_GE(server.Connect("2001:db8:2::7"), 0) << i;
    }
    EXPECT_EQ(server.counts().open, 512);
    EXPECT_EQ(server.counts().evicted, 129u);
    EXPECT_EQ(server.Open()["203.0.113.5"], 64);
    EXPECT_EQ(server.Open()["2001:db8:2::7"], 64);
}

TEST(AdmissionTest, AFullServersPlacesShrinkEvenlyAsClientsCome) {
    Server server(AdmissionLimits{}, false);
    const auto address = [](int i) { return "198.51.100." + std::to_string(1 + i); };
    for (int round = 0; round < 64; ++round) {
        for (int i = 0; i < 20; ++i) server.Connect(address(i));
    }
    std::map<std::string, int> open = server.Open();
    ASSERT_EQ(open.size(), 20u);
    for (const auto& [client, count] : open) {
        EXPECT_GE(count, 512 / 20 - 1) << client;
        EXPECT_LE(count, 512 / 20 + 1) << client;
    }
    // A newcomer gets in, and its client as many as the others hold.
    int got = 0;
    while (server.Connect("192.0.2.9") >= 0 && got < 64) ++got;
    EXPECT_GE(got, 512 / 21 - 1);
    EXPECT_LE(got, 512 / 20 + 1);
}

TEST(AdmissionTest, TheLeastRecentlyActiveUnprovenConnectionGoesAndProvenOnesStay) {
    AdmissionLimits limits;
    limits.total = 6;
    limits.unproven = 4;
    Server server(limits, true);
    const int proven = server.Connect("198.51.100.1");
    server.Prove(proven);
    std::vector<int> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(server.Connect("198.51.100.2"));
    server.Active(crowd[0]);  // the oldest, but it just served a request
    // The room without a password is full: the newcomer takes the place of
    // the crowd's least recently active.
    const int newcomer = server.Connect("198.51.100.3");
    EXPECT_GE(newcomer, 0);
    EXPECT_FALSE(server.evicted(crowd[0]));
    EXPECT_TRUE(server.evicted(crowd[1]));
    // Once it proves itself, the whole server fills; the crowd still gives
    // way, the proven ones never.
    server.Prove(newcomer);
    EXPECT_GE(server.Connect("198.51.100.4"), 0);
    EXPECT_EQ(server.counts().open, 6);
    EXPECT_GE(server.Connect("198.51.100.5"), 0);
    EXPECT_EQ(server.counts().open, 6);
    EXPECT_EQ(server.counts().openProven, 2);
    EXPECT_FALSE(server.evicted(proven));
    EXPECT_FALSE(server.evicted(newcomer));
    EXPECT_EQ(server.Open()["198.51.100.2"], 2);
}

TEST(GuessLimitTest, TheLeastRecentClientIsForgottenNotTheWholeTable) {
    GuessLimits limits;
    limits.perClient = 2;
    limits.clients = 3;
    GuessLimit guesses(limits);
    const auto now = std::chrono::steady_clock::now();
    for (const char* client : {"a", "a", "b", "c"}) guesses.Wrong(client, "peer", now);
    EXPECT_FALSE(guesses.MayGuess("a", now));  // and "a" is the most recent now
    guesses.Wrong("d", "peer", now);            // "b" goes
    EXPECT_FALSE(guesses.MayGuess("a", now));
    guesses.Wrong("b", "peer", now);
    EXPECT_TRUE(guesses.MayGuess("b", now));  // its first guess again
    EXPECT_TRUE(guesses.MayGuess("a", now + limits.window));
    EXPECT_EQ(guesses.refused(), 2u);
}

TEST(RelaySlotsTest, EachAddressGetsItsShareAndTheRestGoesToWhoeverComes) {
    const RelaySlotLimits limits{6, 2};
    const auto t = std::chrono::steady_clock::now();
    const auto at = [t](int s) { return t + std::chrono::seconds(s); };
    const struct {
        const char* what;
        std::vector<RelayHolder> held;
        const char* host;
        bool admitted;
        int victim;
    } cases[] = {
        {"a free slot", {{"a", true, at(0)}}, "a", true, -1},
        {"full, the newcomer within its share: the furthest beyond gives its unregistered one",
         {{"a", true, at(0)}, {"a", false, at(1)}, {"a", true, at(2)}, {"b", true, at(3)},
          {"b", true, at(4)}, {"b", true, at(5)}},
         "c", true, 1},
        {"full, the address furthest beyond its share",
         {{"a", true, at(0)}, {"a", true, at(1)}, {"a", true, at(2)}, {"b", true, at(3)},
          {"b", true, at(4)}, {"c", true, at(5)}},
         "c", true, 0},
        {"full, the newcomer's address at its share", 
         {{"a", true, at(0)}, {"a", true, at(1)}, {"a", true, at(2)}, {"a", true, at(3)},
          {"b", true, at(4)}, {"b", true, at(5)}},
         "b", false, -1},
        {"full, nobody beyond a share",
         {{"a", true, at(0)}, {"a", true, at(1)}, {"b", true, at(2)}, {"b", true, at(3)},
          {"c", true, at(4)}, {"c", true, at(5)}},
         "d", false, -1},
    };
    for (const auto& c : cases) {
        const RelaySlotChoice choice = ChooseRelaySlot(c.held, c.host, limits);
        EXPECT_EQ(choice.admitted, c.admitted) << c.what;
        EXPECT_EQ(choice.victim, c.victim) << c.what;
        EXPECT_EQ(choice.refusal.empty(), c.admitted) << c.what << ": " << choice.refusal;
    }
}

}  // namespace
