// The guessing limit.
#include "gateway/guard/guess_limit.h"

#include "gateway/log/gateway_log.h"

namespace {

// Counts wrong passwords in fixed windows, per client and for all clients together, and answers
// whether another may be checked. MayGuess is asked before the check, then Wrong or Right reports
// how it went; MayGuess itself counts no attempt. Both tables pair a map with a list in order of
// use, and each map slot keeps its place in the list.
constexpr LogThrottle kLimitLines{"guessing-limit lines", 5, 1};

}  // namespace

template <typename Value>
Value* GuessLimit::Recent<Value>::Find(const std::string& key) {
    const auto found = slots.find(key);
    if (found == slots.end()) return nullptr;
    // A lookup counts as use. Splicing moves the node without invalidating iterators, so the
    // slot's place stays right.
    order.splice(order.begin(), order, found->second.place);
    return &found->second.value;
}

template <typename Value>
Value& GuessLimit::Recent<Value>::Touch(const std::string& key, size_t capacity) {
    if (Value* value = Find(key)) return *value;
    if (slots.size() >= capacity && !order.empty()) {
        // The map goes first, because the key is read from the list node that the next line
        // destroys.
        slots.erase(order.back());
        order.pop_back();
    }
    order.push_front(key);
    return slots.emplace(key, Slot{Value{}, order.begin()}).first->second.value;
}

template <typename Value>
void GuessLimit::Recent<Value>::Erase(const std::string& key) {
    const auto found = slots.find(key);
    if (found == slots.end()) return;
    order.erase(found->second.place);
    slots.erase(found);
}

bool GuessLimit::MayGuess(const std::string& client, Time now) {
    MutexLock hold(lock_);
    if (Guesses* mine = clients_.Find(client)) {
        // The window runs from its first wrong password and does not slide: ten sent between 0 s
        // and 50 s block the client until 60 s.
        if (now - mine->windowStart >= limits_.window) {
            clients_.Erase(client);
        } else if (mine->wrong >= limits_.perClient) {
            ++refused_;
            return false;
        }
    }
    // Only the count is cleared; the next Wrong call sets the new window's start.
    if (now - overallStart_ >= limits_.window) overallWrong_ = 0;
    if (overallWrong_ < limits_.overall) return true;
    // An earlier login gets a client past the overall limit only; its own limit was already
    // applied above.
    const Time* logged = loggedIn_.Find(client);
    if (logged != nullptr && now - *logged < limits_.loggedInFor) return true;
    ++refused_;
    return false;
}

void GuessLimit::Wrong(const std::string& client, const std::string& peer, Time now) {
    MutexLock hold(lock_);
    if (now - overallStart_ >= limits_.window) {
        overallStart_ = now;
        overallWrong_ = 0;
    }
    // Equality, not "at least", so that the line is logged once per window, however many more
    // follow.
    if (++overallWrong_ == limits_.overall) {
        GatewayLog("limit", kLimitLines,
                   "wrong passwords from all clients reached " + std::to_string(limits_.overall) +
                       " within " + std::to_string(limits_.window.count()) + " s (the last from " +
                       peer + "): only clients that logged in before get their passwords checked "
                       "until the window ends, the others 429");
    }
    Guesses& mine = clients_.Touch(client, limits_.clients);
    // A new client and one whose window has ended both start again from zero, with the window
    // beginning now.
    if (mine.wrong == 0 || now - mine.windowStart >= limits_.window) mine = Guesses{0, now};
    if (++mine.wrong == limits_.perClient) {
        GatewayLog("limit", kLimitLines,
                   "client " + client + " (last from " + peer + ") sent " +
                       std::to_string(limits_.perClient) + " wrong passwords within " +
                       std::to_string(limits_.window.count()) +
                       " s: its logins are refused with 429 until the window ends");
    }
}

void GuessLimit::Right(const std::string& client, Time now) {
    MutexLock hold(lock_);
    // This leaves the client's wrong count as it is: nine wrong, one right and one more wrong
    // within a window still reach a limit of ten.
    loggedIn_.Touch(client, limits_.loggedIn) = now;
}

uint64_t GuessLimit::refused() const {
    MutexLock hold(lock_);
    return refused_;
}
