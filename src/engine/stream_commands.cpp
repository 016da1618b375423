// Reading stream commands and building their replies.
#include "engine/stream_commands.h"

#include <cstring>

#include "wire/byte_order.h"

// Turns a command's fixed offsets into three plain numbers and lays a reply out the same way;
// judging the code and the arguments' ranges is left to the caller.
StreamCommand ParseStreamCommand(const CommandBuffer& command) {
    return StreamCommand{GetU32(command, kCodeOffset), GetI32(command, kFirstArgOffset),
                         GetI32(command, kSecondArgOffset)};
}

uint32_t BuildCommandReply(MessageBuffer& reply, uint32_t code, int32_t channel, uint32_t rate) {
    // Zeroed first, so that bytes no field covers carry nothing over from the buffer's last use.
    std::memset(reply, 0, kMessageBufferSize);
    PutU32(reply, kCodeOffset, code);
    PutI32(reply, kChannelOffset, channel);
    PutU32(reply, kRateOffset, rate);
    return kCommandReplySize;
}
