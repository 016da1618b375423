// Who may hold one of the relay endpoint's connections: so many in all, and
// each recorder address a share that it always gets. Beyond its share an
// address takes only free slots; when every slot is taken, a connection
// within its address's share takes the place of one from the address
// furthest beyond its share (one that has not registered first, then its
// oldest). Pure choice over the connections held; the endpoint's acceptor
// keeps them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct RelaySlotLimits {
    int total = 64;
    int share = 8;  // a recorder relays a few channels at a time
};

// A connection that holds a slot.
struct RelayHolder {
    std::string host;
    bool registered = false;
    std::chrono::steady_clock::time_point opened;
};

struct RelaySlotChoice {
    bool admitted = false;
    int victim = -1;      // the index in held whose slot goes to the newcomer, or -1
    std::string refusal;  // why not, when not admitted
};

RelaySlotChoice ChooseRelaySlot(const std::vector<RelayHolder>& held, const std::string& host,
                                const RelaySlotLimits& limits);
