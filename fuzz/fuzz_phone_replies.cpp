// The phone side's reply parsers fed what an untrusted server sends; and the
// round trip of every reply the server builds through the parser that reads
// it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/stream_commands.h"
#include "fuzz_support.h"
#include "opening/phone_protocol.h"
#include "phone/frame_assembler.h"
#include "phone/phone_replies.h"

namespace {

// Offers the same bytes to all four parsers in turn and checks only what one of them accepts,
// since a refusal is a valid outcome. An empty reply is passed on too, with size 0.
void ParseHostile(const std::vector<uint8_t>& reply) {
    const uint8_t* bytes = reply.data();
    const uint32_t size = static_cast<uint32_t>(reply.size());
    LoginReplyFields login;
    // The fill is nonzero so that a terminator found in ddnsHost must come from the parser, not
    // from leftover stack memory.
    std::memset(&login, 0x5A, sizeof(login));
    if (ParseLoginReply(bytes, size, &login)) {
        FUZZ_CHECK(size == kLoginReplySize);
        FUZZ_CHECK(std::memchr(login.ddnsHost, 0, sizeof(login.ddnsHost)) != nullptr);
    }
    OpenReplyFields open;
    if (ParseOpenReply(bytes, size, &open)) FUZZ_CHECK(size == kOpenReplySize);
    CommandReplyFields command;
    if (ParseCommandReply(bytes, size, &command)) {
        FUZZ_CHECK(size == kCommandReplySize);
        FUZZ_CHECK(command.code == kChangeChannelReplyCode || command.code == kSetRateReplyCode ||
                   command.code == kGetRateReplyCode);
    }
    PacketHeader header;
    if (ParsePacketHeader(bytes, size, &header)) {
        // An index below the count also rules out a count of 0; index 2 of 2 must be refused.
        FUZZ_CHECK(header.packetIndex < header.packetCount && header.chunkLength >= 1 &&
                   header.chunkLength <= kPacketChunkMax);
    }
}

void RoundTrip(FuzzedDataProvider& input) {
    const int32_t verdict = input.ConsumeIntegral<int32_t>();
    const uint32_t ddnsValid = input.ConsumeBool() ? 1 : 0;
    char host[kDdnsHostSize] = {};
    // The name may fill host and leave no terminator, so the comparison below is bounded by
    // kDdnsHostSize. It also stops at a zero inside the name, leaving the bytes after it
    // uncompared.
    const std::string name = input.ConsumeRandomLengthString(kDdnsHostSize);
    std::memcpy(host, name.data(), name.size());
    LoginReplyBuffer login;
    BuildLoginReply(login, verdict, ddnsValid, host);
    LoginReplyFields loginFields;
    FUZZ_CHECK(ParseLoginReply(login, sizeof(login), &loginFields));
    FUZZ_CHECK(loginFields.verdict == verdict && loginFields.ddnsValid == ddnsValid);
    if (ddnsValid == 1) {
        FUZZ_CHECK(std::strncmp(loginFields.ddnsHost, host, kDdnsHostSize) == 0);
    } else {
        // The builder is handed the name even when the flag is 0, yet the parsed one must be
        // empty.
        FUZZ_CHECK(loginFields.ddnsHost[0] == '\0');
    }

    const int32_t channel = input.ConsumeIntegral<int32_t>();
    const uint32_t width = input.ConsumeIntegral<uint32_t>();
    const uint32_t height = input.ConsumeIntegral<uint32_t>();
    MessageBuffer buffer;
    const uint32_t openSize = BuildOpenReply(buffer, channel, width, height);
    OpenReplyFields open;
    FUZZ_CHECK(ParseOpenReply(buffer, openSize, &open));
    FUZZ_CHECK(open.channel == channel && open.width == width && open.height == height);

    const uint32_t codes[3] = {kChangeChannelReplyCode, kSetRateReplyCode, kGetRateReplyCode};
    const uint32_t code = codes[input.ConsumeIntegralInRange(0, 2)];
    const uint32_t rate = input.ConsumeIntegral<uint32_t>();
    // Overwrites the open reply, whose fields have been checked by now.
    const uint32_t commandSize = BuildCommandReply(buffer, code, channel, rate);
    CommandReplyFields command;
    FUZZ_CHECK(ParseCommandReply(buffer, commandSize, &command));
    FUZZ_CHECK(command.code == code && command.channel == channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The provider takes the flag from the input's end and the remaining bytes from its front: of
    // 17 bytes with an even last one, ParseHostile gets the first 16.
    if (input.ConsumeBool()) {
        RoundTrip(input);
    } else {
        ParseHostile(input.ConsumeRemainingBytes<uint8_t>());
    }
    return 0;
}
