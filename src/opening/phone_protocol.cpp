// Reading the phone's requests and building the server's replies.
#include "opening/phone_protocol.h"

#include <cstring>

#include "wire/byte_order.h"

namespace {

// Up to the first zero byte, at most the field's size.
int32_t TakeText(const uint8_t* field, char (&out)[kTextFieldSize + 1]) {
    const void* zero = std::memchr(field, 0, kTextFieldSize);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field)
                        : kTextFieldSize;
    std::memcpy(out, field, length);
    out[length] = '\0';
    return static_cast<int32_t>(length);
}

}  // namespace

uint32_t RequestCode(const MessageBuffer& request) { return GetU32(request, kCodeOffset); }

void ParseLoginRequest(const MessageBuffer& request, LoginFields* out) {
    out->userNameLength = TakeText(request + kLoginUserNameOffset, out->userName);
    out->passwordLength = TakeText(request + kLoginPasswordOffset, out->password);
}

void ParseOpenRequest(const MessageBuffer& request, OpenFields* out) {
    out->channel = GetI32(request, kChannelOffset);
    out->options.clientVersion = GetI8(request, kClientVersionOffset);
    out->options.sideFrames = GetU32(request, kOpenSideFramesOffset);
}

void ParseRelayStart(const MessageBuffer& request, StreamOptions* out) {
    out->clientVersion = GetI8(request, kClientVersionOffset);
    out->sideFrames = GetU32(request, kStartSideFramesOffset);
}

void BuildLoginReply(LoginReplyBuffer& reply, int32_t verdict, uint32_t ddnsValid,
                     const char (&ddnsHost)[kDdnsHostSize]) {
    std::memset(reply, 0, kLoginReplySize);
    PutU32(reply, kCodeOffset, kLoginReplyCode);
    PutU32(reply, kLoginFourOffset, kLoginFourValue);
    PutI32(reply, kVerdictOffset, verdict);
    PutU32(reply, kDdnsValidOffset, ddnsValid);
    if (ddnsValid == 1) std::memcpy(reply + kDdnsHostOffset, ddnsHost, kDdnsHostSize);
}

uint32_t BuildOpenReply(MessageBuffer& reply, int32_t channel, uint32_t width,
                        uint32_t height) {
    std::memset(reply, 0, kMessageBufferSize);
    PutU32(reply, kCodeOffset, kOpenCode);
    PutI32(reply, kChannelOffset, channel);
    PutU32(reply, kWidthOffset, width);
    PutU32(reply, kHeightOffset, height);
    for (size_t i = 0; i < 3; ++i) PutU32(reply, kOpenFixedOffset + 4 * i, kOpenFixedValues[i]);
    return kOpenReplySize;
}
