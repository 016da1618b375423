// Reading the server's replies.
#include "phone/phone_replies.h"

#include <cstring>

#include "wire/byte_order.h"

namespace {

bool IsCommandReplyCode(uint32_t code) {
    return code == kChangeChannelReplyCode || code == kSetRateReplyCode ||
           code == kGetRateReplyCode;
}

}  // namespace

bool ParseLoginReply(const uint8_t* reply, uint32_t size, LoginReplyFields* out) {
    if (reply == nullptr || size != kLoginReplySize ||
        GetU32(reply, kCodeOffset) != kLoginReplyCode ||
        GetU32(reply, kLoginFourOffset) != kLoginFourValue) {
        return false;
    }
    out->verdict = GetI32(reply, kVerdictOffset);
    out->ddnsValid = GetU32(reply, kDdnsValidOffset);
    if (out->ddnsValid > 1) return false;
    std::memcpy(out->ddnsHost, reply + kDdnsHostOffset, kDdnsHostSize);
    out->ddnsHost[kDdnsHostSize] = '\0';
    return true;
}

bool ParseOpenReply(const uint8_t* reply, uint32_t size, OpenReplyFields* out) {
    if (reply == nullptr || size != kOpenReplySize || GetU32(reply, kCodeOffset) != kOpenCode) {
        return false;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (GetU32(reply, kOpenFixedOffset + 4 * i) != kOpenFixedValues[i]) return false;
    }
    out->channel = GetI32(reply, kChannelOffset);
    out->width = GetU32(reply, kWidthOffset);
    out->height = GetU32(reply, kHeightOffset);
    return true;
}

bool ParseCommandReply(const uint8_t* reply, uint32_t size, CommandReplyFields* out) {
    if (reply == nullptr || size != kCommandReplySize) return false;
    const uint32_t code = GetU32(reply, kCodeOffset);
    if (!IsCommandReplyCode(code)) return false;
    out->code = code;
    out->channel = GetI32(reply, kChannelOffset);
    out->rate = GetU32(reply, kRateOffset);
    return true;
}

bool IsCommandReplyStart(uint8_t firstByte) {
    return firstByte == (kChangeChannelReplyCode & 0xFF) ||
           firstByte == (kSetRateReplyCode & 0xFF) || firstByte == (kGetRateReplyCode & 0xFF);
}
