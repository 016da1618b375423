// Builders and parsers of the phone protocol's messages.
#include "session/phone_protocol.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"

namespace {

// Field offsets of the messages.
constexpr size_t kCodeOffset = 0;
// LoginRequest
constexpr size_t kUserNameOffset = 8;
constexpr size_t kPasswordOffset = 58;
// LoginReply
constexpr size_t kLoginFourOffset = 4;
constexpr size_t kVerdictOffset = 8;
constexpr size_t kDdnsValidOffset = 12;
constexpr size_t kDdnsHostOffset = 16;
constexpr uint32_t kLoginFourValue = 4;
// OpenRequest, relay StartRequest
constexpr size_t kChannelOffset = 4;
constexpr size_t kClientVersionOffset = 8;
constexpr size_t kOpenSideFramesOffset = 73;
constexpr size_t kStartSideFramesOffset = 9;
// OpenReply
constexpr size_t kWidthOffset = 8;
constexpr size_t kHeightOffset = 12;
constexpr size_t kOpenFixedOffset = 16;
constexpr uint32_t kOpenFixedValues[3] = {2, 0, 10};
// StreamCommand
constexpr size_t kFirstArgOffset = 4;
constexpr size_t kSecondArgOffset = 8;
// CommandReply
constexpr size_t kRateOffset = 8;

// Up to the first zero byte, at most the field's size.
int32_t TakeText(const uint8_t* field, char (&out)[kTextFieldSize + 1]) {
    // A text that fills all 50 bytes has no zero, and the bounded search then takes the field
    // whole; out has a 51st byte for the terminator.
    const void* zero = std::memchr(field, 0, kTextFieldSize);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field)
                        : kTextFieldSize;
    std::memcpy(out, field, length);
    out[length] = '\0';
    return static_cast<int32_t>(length);
}

void PutText(uint8_t* field, std::string_view text) {
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), kTextFieldSize));
}

bool OpeningSizeOk(uint32_t size) {
    return size >= kOpeningMinSize && size <= kMessageBufferSize;
}

}  // namespace

// ---- Server side ------------------------------------------------------------

uint32_t RequestCode(const MessageBuffer& request) { return GetU32(request, kCodeOffset); }

void ParseLoginRequest(const MessageBuffer& request, LoginFields* out) {
    out->userNameLength = TakeText(request + kUserNameOffset, out->userName);
    out->passwordLength = TakeText(request + kPasswordOffset, out->password);
}

// The channel is taken as sent, negative or too large included, so the caller must check it before
// indexing a table with it, as Open does with IsServedChannel.
void ParseOpenRequest(const MessageBuffer& request, OpenFields* out) {
    out->channel = GetI32(request, kChannelOffset);
    out->options.clientVersion = GetI8(request, kClientVersionOffset);
    out->options.sideFrames = GetU32(request, kOpenSideFramesOffset);
}

// The side-frames field has its own offset here, apart from the open request's. The message's
// channel is not read, since a relay session already has one.
void ParseRelayStart(const MessageBuffer& request, StreamOptions* out) {
    out->clientVersion = GetI8(request, kClientVersionOffset);
    out->sideFrames = GetU32(request, kStartSideFramesOffset);
}

StreamCommand ParseStreamCommand(const CommandBuffer& command) {
    return StreamCommand{GetU32(command, kCodeOffset), GetI32(command, kFirstArgOffset),
                         GetI32(command, kSecondArgOffset)};
}

void BuildLoginReply(LoginReplyBuffer& reply, int32_t verdict, uint32_t ddnsValid,
                     const char (&ddnsHost)[kDdnsHostSize]) {
    // The session's reply buffer is allocated without being initialised, so fields left unset
    // below would otherwise send old memory to the phone.
    std::memset(reply, 0, kLoginReplySize);
    PutU32(reply, kCodeOffset, kLoginReplyCode);
    PutU32(reply, kLoginFourOffset, kLoginFourValue);
    PutI32(reply, kVerdictOffset, verdict);
    PutU32(reply, kDdnsValidOffset, ddnsValid);
    if (ddnsValid == 1) std::memcpy(reply + kDdnsHostOffset, ddnsHost, kDdnsHostSize);
}

uint32_t BuildOpenReply(MessageBuffer& reply, int32_t channel, uint32_t width,
                        uint32_t height) {
    // The session builds this reply in the buffer that held the request, so everything needed from
    // the request must be parsed before this call.
    std::memset(reply, 0, kMessageBufferSize);
    PutU32(reply, kCodeOffset, kOpenCode);
    PutI32(reply, kChannelOffset, channel);
    PutU32(reply, kWidthOffset, width);
    PutU32(reply, kHeightOffset, height);
    // Three values side by side, at 0, 4 and 8 bytes past kOpenFixedOffset.
    for (size_t i = 0; i < 3; ++i) PutU32(reply, kOpenFixedOffset + 4 * i, kOpenFixedValues[i]);
    return kOpenReplySize;
}

uint32_t BuildCommandReply(MessageBuffer& reply, uint32_t code, int32_t channel,
                           uint32_t rate) {
    std::memset(reply, 0, kMessageBufferSize);
    PutU32(reply, kCodeOffset, code);
    PutI32(reply, kChannelOffset, channel);
    PutU32(reply, kRateOffset, rate);
    return kCommandReplySize;
}

// ---- Phone side -------------------------------------------------------------

uint32_t BuildLoginRequest(MessageBuffer& request, uint32_t size, std::string_view userName,
                           std::string_view password) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kLoginRequestCode);
    PutText(request + kUserNameOffset, userName);
    PutText(request + kPasswordOffset, password);
    return size;
}

uint32_t BuildOpenRequest(MessageBuffer& request, uint32_t size, int32_t channel,
                          StreamOptions options) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kOpenCode);
    PutI32(request, kChannelOffset, channel);
    PutU8(request, kClientVersionOffset, static_cast<uint8_t>(options.clientVersion));
    PutU32(request, kOpenSideFramesOffset, options.sideFrames);
    return size;
}

uint32_t BuildStartRequest(MessageBuffer& request, uint32_t size) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kStartCode);
    return size;
}

uint32_t BuildRelayStartRequest(MessageBuffer& request, uint32_t size, StreamOptions options) {
    if (BuildStartRequest(request, size) == 0) return 0;
    PutU8(request, kClientVersionOffset, static_cast<uint8_t>(options.clientVersion));
    PutU32(request, kStartSideFramesOffset, options.sideFrames);
    return size;
}

void BuildStreamCommand(CommandBuffer& command, uint32_t code, int32_t first, int32_t second) {
    std::memset(command, 0, kStreamCommandSize);
    PutU32(command, kCodeOffset, code);
    PutI32(command, kFirstArgOffset, first);
    PutI32(command, kSecondArgOffset, second);
}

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
    if (code != kChangeChannelReplyCode && code != kSetRateReplyCode &&
        code != kGetRateReplyCode) {
        return false;
    }
    out->code = code;
    out->channel = GetI32(reply, kChannelOffset);
    out->rate = GetU32(reply, kRateOffset);
    return true;
}
