// The server's half of the phone protocol's opening: reading the phone's
// requests and building the replies, as explicit little-endian layouts over
// the caller's buffers (wire/phone_messages.h, which the phone side in phone/
// shares; the stream commands are the engine's). No state and no locks.
#pragma once

#include <cstdint>

#include "wire/phone_messages.h"

// A login's texts, each up to its first zero byte and at most 50 bytes,
// with a terminating zero added behind.
struct LoginFields {
    char userName[kTextFieldSize + 1];
    int32_t userNameLength;
    char password[kTextFieldSize + 1];
    int32_t passwordLength;
};

struct OpenFields {
    int32_t channel;
    StreamOptions options;
};

// Requests are read from the session's zeroed 412-byte buffer after a receive
// of at least 256 bytes; every field read lies within the first 108 bytes.
uint32_t RequestCode(const MessageBuffer& request);
void ParseLoginRequest(const MessageBuffer& request, LoginFields* out);
void ParseOpenRequest(const MessageBuffer& request, OpenFields* out);
// The options of a StartRequest that opens a relay connection.
void ParseRelayStart(const MessageBuffer& request, StreamOptions* out);

// Clears reply and fills it; ddnsHost is copied as it stands (32 bytes, a
// full one without a terminating zero) when ddnsValid is 1, else left zero.
void BuildLoginReply(LoginReplyBuffer& reply, int32_t verdict, uint32_t ddnsValid,
                     const char (&ddnsHost)[kDdnsHostSize]);
// Clears the whole buffer and fills it; returns the bytes to send.
uint32_t BuildOpenReply(MessageBuffer& reply, int32_t channel, uint32_t width,
                        uint32_t height);
