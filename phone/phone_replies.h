// Reading the server's replies on the phone side: the login reply, the open
// reply and the command replies. No state; for the tools, tests and fuzz
// targets, never the shipped library.
#pragma once

#include <cstdint>

#include "wire/phone_messages.h"

struct LoginReplyFields {
    int32_t verdict;
    uint32_t ddnsValid;
    char ddnsHost[kDdnsHostSize + 1];  // terminated even when the field is full
};

struct OpenReplyFields {
    int32_t channel;
    uint32_t width;
    uint32_t height;
};

struct CommandReplyFields {
    uint32_t code;
    int32_t channel;
    uint32_t rate;
};

// Each takes a whole received reply of size bytes and returns false when it
// has the wrong size, code or fixed values.
bool ParseLoginReply(const uint8_t* reply, uint32_t size, LoginReplyFields* out);
bool ParseOpenReply(const uint8_t* reply, uint32_t size, OpenReplyFields* out);
bool ParseCommandReply(const uint8_t* reply, uint32_t size, CommandReplyFields* out);

// True when firstByte can begin a command reply: the low byte of one of the
// three reply codes.
bool IsCommandReplyStart(uint8_t firstByte);
