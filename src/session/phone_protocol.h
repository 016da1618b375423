// The messages of a phone connection, built and read as explicit
// little-endian layouts over the caller's buffers, for both ends: the
// server's session and the phone side (tests, the phone client tool,
// benchmarks). No state and no locks; every function is a pure byte job.
#pragma once

#include <cstdint>
#include <string_view>

// Sizes fixed by the protocol.
constexpr uint32_t kMessageBufferSize = 412;  // a session's message buffer
constexpr uint32_t kOpeningMinSize = 256;     // an opening request: 256 to 412
constexpr uint32_t kLoginReplySize = 520;
constexpr uint32_t kOpenReplySize = 256;
constexpr uint32_t kStreamCommandSize = 16;
constexpr uint32_t kCommandReplySize = 412;
constexpr uint32_t kTextFieldSize = 50;  // user name and password
constexpr uint32_t kDdnsHostSize = 32;

// Codes at offset 0.
constexpr uint32_t kLoginRequestCode = 167;
constexpr uint32_t kLoginReplyCode = 168;
constexpr uint32_t kOpenCode = 4097;  // OpenRequest and OpenReply
constexpr uint32_t kStartCode = 8193;
constexpr uint32_t kChangeChannelCode = 1008;
constexpr uint32_t kSetRateCode = 1009;
constexpr uint32_t kGetRateCode = 1010;
constexpr uint32_t kSideFrameSwitchCode = 8449;
constexpr uint32_t kChangeChannelReplyCode = 2008;
constexpr uint32_t kSetRateReplyCode = 2009;
constexpr uint32_t kGetRateReplyCode = 2010;

// SideFrameSwitch's second argument.
constexpr int32_t kSideFramesOff = 4096;
constexpr int32_t kSideFramesOn = 4097;

using MessageBuffer = uint8_t[kMessageBufferSize];
using LoginReplyBuffer = uint8_t[kLoginReplySize];
using CommandBuffer = uint8_t[kStreamCommandSize];

// The stream options of an OpenRequest or a relay StartRequest.
struct StreamOptions {
    int8_t clientVersion;  // 2 or more: compact packets
    uint32_t sideFrames;   // non-zero: send frames of types 21 and 22
};

// Compact packets for clientVersion 2 to 127; the byte values 128 to 255
// read as negative and so ask for full packets.
inline bool IsCompact(int8_t clientVersion) { return clientVersion >= 2; }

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

struct StreamCommand {
    uint32_t code;
    int32_t first;
    int32_t second;
};

// ---- Server side ------------------------------------------------------------
// Requests are read from the session's zeroed 412-byte buffer after a receive
// of at least 256 bytes; every field read lies within the first 108 bytes.

uint32_t RequestCode(const MessageBuffer& request);
void ParseLoginRequest(const MessageBuffer& request, LoginFields* out);
void ParseOpenRequest(const MessageBuffer& request, OpenFields* out);
// The options of a StartRequest that opens a relay connection.
void ParseRelayStart(const MessageBuffer& request, StreamOptions* out);
StreamCommand ParseStreamCommand(const CommandBuffer& command);

// Clears reply and fills it; ddnsHost is copied as it stands (32 bytes, a
// full one without a terminating zero) when ddnsValid is 1, else left zero.
void BuildLoginReply(LoginReplyBuffer& reply, int32_t verdict, uint32_t ddnsValid,
                     const char (&ddnsHost)[kDdnsHostSize]);
// Clear the whole buffer and fill it; return the bytes to send.
uint32_t BuildOpenReply(MessageBuffer& reply, int32_t channel, uint32_t width,
                        uint32_t height);
uint32_t BuildCommandReply(MessageBuffer& reply, uint32_t code, int32_t channel,
                           uint32_t rate);

// ---- Phone side -------------------------------------------------------------
// Opening requests are built into a cleared 412-byte buffer and sent as its
// first size bytes; size must be 256 to 412. Each returns size, or 0 (and
// builds nothing) when size is out of range.

// Texts longer than 50 bytes are cut to their first 50.
uint32_t BuildLoginRequest(MessageBuffer& request, uint32_t size, std::string_view userName,
                           std::string_view password);
uint32_t BuildOpenRequest(MessageBuffer& request, uint32_t size, int32_t channel,
                          StreamOptions options);
// The second message of a viewing connection: the code alone.
uint32_t BuildStartRequest(MessageBuffer& request, uint32_t size);
// The opening request of a relay connection.
uint32_t BuildRelayStartRequest(MessageBuffer& request, uint32_t size, StreamOptions options);
void BuildStreamCommand(CommandBuffer& command, uint32_t code, int32_t first, int32_t second);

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
