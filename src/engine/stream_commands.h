// The phone's StreamCommands while it watches, and the server's
// CommandReplies to them, as explicit little-endian layouts over the
// caller's buffers (wire/phone_messages.h). No state and no locks.
#pragma once

#include <cstdint>

#include "wire/phone_messages.h"

struct StreamCommand {
    uint32_t code;
    int32_t first;
    int32_t second;
};

StreamCommand ParseStreamCommand(const CommandBuffer& command);

// Clears the whole buffer and fills it; returns the bytes to send.
uint32_t BuildCommandReply(MessageBuffer& reply, uint32_t code, int32_t channel, uint32_t rate);
