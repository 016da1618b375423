// The phone protocol's messages as both ends lay them out: sizes, codes and
// field offsets, little-endian at fixed offsets. The server's session
// (opening/phone_protocol) and the phone side (phone/) build and read them
// from here. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Field offsets.
constexpr size_t kCodeOffset = 0;
// LoginRequest
constexpr size_t kLoginUserNameOffset = 8;
constexpr size_t kLoginPasswordOffset = 58;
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
// CommandReply: the channel at kChannelOffset, then the rate.
constexpr size_t kRateOffset = 8;
