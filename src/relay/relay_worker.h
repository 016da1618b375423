// Relay workers: each connects to the relay endpoint of its request,
// registers, waits for the endpoint's reply and then serves the connection
// as a relay session on its own thread. A worker works on a copy of its
// slot's record and frees its slot, by its claim, on every way out.
#pragma once

#include <cstdint>

#include "mobilestream.h"
#include "relay/relay_slots.h"
#include "wire/relay_registration.h"

// The buffer of the registration and of the endpoint's reply.
constexpr uint32_t kRelayBufferSize = 512;
// Send and receive time-outs while the connection registers.
constexpr uint32_t kRelayTimeoutMs = 3000;
// The connect waits as long as Windows' own connect does: it resends a lost
// SYN after 3 s and 9 s and gives up at about 21 s.
constexpr uint32_t kRelayConnectMs = 21000;

// The channel a worker announces and serves, and its picture size: a channel
// that is not served (not below channelCount, or without table entries) goes
// out as channel 0 with 352 x 288.
struct RelayChannel {
    int32_t channel;
    uint32_t width;
    uint32_t height;
};
RelayChannel ChooseRelayChannel(uint8_t wanted);

// Clears buffer and builds the registration in its first 128 bytes.
void BuildRelayRegistration(uint8_t (&buffer)[kRelayBufferSize], const RelayRequest& record,
                            const RelayChannel& channel);

// The relay endpoint's IPv4 address from the dotted text of address, read
// only within its 35 bytes.
uint32_t RelayEndpointAddress(const RelayRequest& record);

// Starts the worker of claim on a thread of its own; false when none could
// be made (the slot is then still claimed).
bool StartRelayWorker(RelayClaim claim);
