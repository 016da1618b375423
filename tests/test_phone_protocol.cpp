#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/stream_commands.h"
#include "opening/phone_protocol.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "wire/byte_order.h"

namespace {

// What the session's receive leaves: the first size bytes of what the phone
// sent, in a zeroed 412-byte buffer.
void Receive(const MessageBuffer& sent, uint32_t size, MessageBuffer& received) {
    std::memset(received, 0, kMessageBufferSize);
    // Nothing bounds size here, so a caller must keep it at or below kMessageBufferSize.
    std::memcpy(received, sent, size);
}

// The range is half open: from is checked and to is not. An empty range counts as all zero, so a
// wrong pair of bounds can pass without testing a byte.
bool AllZero(const uint8_t* data, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

// The last case passes 60 and 55 characters and expects 50 of each back, so overlong texts are cut
// without failing the build. The sizes include 412, the whole buffer.
TEST(PhoneProtocol, LoginRequestRoundTrip) {
    const std::string fifty(50, 'u');
    struct Case {
        std::string user, password, wantUser, wantPassword;
        uint32_t size;
    } cases[] = {
        {"admin", "secret", "admin", "secret", 256},
        {"", "", "", "", 412},
        {fifty, "pw", fifty, "pw", 300},
        {fifty + "0123456789", std::string(55, 'p'), fifty, std::string(50, 'p'), 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        MessageBuffer sent, received;
        ASSERT_EQ(BuildLoginRequest(sent, c.size, c.user, c.password), c.size);
        Receive(sent, c.size, received);
        EXPECT_EQ(RequestCode(received), kLoginRequestCode);
        LoginFields login;
        ParseLoginRequest(received, &login);
        // Making a string from the field relies on a terminating zero, so a 50-character name also
        // proves that the parsed field has room for one more byte.
        EXPECT_EQ(std::string(login.userName), c.wantUser);
        EXPECT_EQ(login.userNameLength, static_cast<int32_t>(c.wantUser.size()));
        EXPECT_EQ(std::string(login.password), c.wantPassword);
        EXPECT_EQ(login.passwordLength, static_cast<int32_t>(c.wantPassword.size()));
    }
}

TEST(PhoneProtocol, LoginTextsStopAtTheirFieldWithoutAZero) {
    // A full user name runs straight into the password, and a full password
    // into bytes the server does not read.
    MessageBuffer request{};
    PutU32(request, 0, kLoginRequestCode);
    // The name fills bytes 8 to 57, the password 58 to 107, and the x bytes 108 to 207. No zero
    // occurs anywhere in that run, so only the field width of 50 can end either text.
    std::memset(request + 8, 'n', 50);
    std::memset(request + 58, 'p', 50);
    std::memset(request + 108, 'x', 100);
    LoginFields login;
    ParseLoginRequest(request, &login);
    EXPECT_EQ(login.userNameLength, 50);
    EXPECT_EQ(std::string(login.userName), std::string(50, 'n'));
    EXPECT_EQ(login.passwordLength, 50);
    EXPECT_EQ(std::string(login.password), std::string(50, 'p'));
}

TEST(PhoneProtocol, OpeningRequestSizesOutsideTheRangeBuildNothing) {
    MessageBuffer request;
    std::memset(request, 0xEE, sizeof request);
    // 255 and 413 lie just outside the accepted sizes of 256 to 412. A builder reports refusal by
    // returning 0 where it would otherwise return the size.
    EXPECT_EQ(BuildLoginRequest(request, 255, "a", "b"), 0u);
    EXPECT_EQ(BuildOpenRequest(request, 413, 0, {2, 0}), 0u);
    EXPECT_EQ(BuildStartRequest(request, 0), 0u);
    EXPECT_EQ(BuildRelayStartRequest(request, 1000, {2, 1}), 0u);
    // The first byte belongs to the request code, so finding the filler there shows that the
    // refused builds did not start writing a message.
    EXPECT_EQ(request[0], 0xEE);
}

TEST(PhoneProtocol, LoginReplyRoundTrip) {
    const std::string full = "abcdefghijklmnopqrstuvwxyz012345";  // 32, no zero
    struct Case {
        int32_t verdict;
        uint32_t valid;
        std::string host, wantHost;
    } cases[] = {
        {201003, 1, full, full},
        {-1, 1, "cam7.ddns.example.net", "cam7.ddns.example.net"},
        {101000, 0, full, ""},  // not valid: the field stays zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        char host[kDdnsHostSize] = {};
        // Only the characters are copied; the zero after a shorter name comes from the array's
        // initializer.
        std::memcpy(host, c.host.data(), c.host.size());
        LoginReplyBuffer reply;
        std::memset(reply, 0xEE, sizeof reply);
        BuildLoginReply(reply, c.verdict, c.valid, host);
        EXPECT_EQ(GetU32(reply, 0), kLoginReplyCode);
        // This word has to be 4: the parser turns down a login reply that holds 5 here.
        EXPECT_EQ(GetU32(reply, 4), 4u);
        // In the third case wantHost is empty, so the check starts at 16 and covers the whole host
        // field, although a full host was handed to the builder.
        EXPECT_TRUE(AllZero(reply, 16 + c.wantHost.size(), kLoginReplySize));
        LoginReplyFields fields;
        ASSERT_TRUE(ParseLoginReply(reply, kLoginReplySize, &fields));
        EXPECT_EQ(fields.verdict, c.verdict);
        EXPECT_EQ(fields.ddnsValid, c.valid);
        EXPECT_EQ(std::string(fields.ddnsHost), c.wantHost);
    }
}

// The version travels as one byte and is read as signed: 200 becomes 200 - 256 = -56. Compact
// starts at version 2, so bytes of 128 and above, being negative, fall on the plain side.
TEST(PhoneProtocol, OpenRequestRoundTripOverClientVersions) {
    struct Case {
        uint8_t versionByte;
        int8_t wantVersion;
        bool compact;
    } cases[] = {
        {0, 0, false},   {1, 1, false},    {2, 2, true},
        {127, 127, true}, {128, -128, false}, {200, -56, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.versionByte));
        MessageBuffer sent, received;
        // Exactly 256 bytes: every field the server reads lies within them.
        ASSERT_EQ(BuildOpenRequest(sent, 256, 3,
                                   {static_cast<int8_t>(c.versionByte), 0x01020304}),
                  256u);
        EXPECT_EQ(sent[8], c.versionByte);
        // The four bytes at 73 to 76 are not aligned to a word, so they are read through GetU32
        // and not through a pointer cast.
        EXPECT_EQ(GetU32(sent, 73), 0x01020304u);
        EXPECT_TRUE(AllZero(sent, 9, 73));
        // The check runs past the 256 bytes sent, to the end of the buffer: the builder has to
        // clear all of it, not just the part that goes out.
        EXPECT_TRUE(AllZero(sent, 77, kMessageBufferSize));
        Receive(sent, 256, received);
        EXPECT_EQ(RequestCode(received), kOpenCode);
        OpenFields open;
        ParseOpenRequest(received, &open);
        EXPECT_EQ(open.channel, 3);
        EXPECT_EQ(open.options.clientVersion, c.wantVersion);
        EXPECT_EQ(open.options.sideFrames, 0x01020304u);
        EXPECT_EQ(IsCompact(open.options.clientVersion), c.compact);
    }
}

TEST(PhoneProtocol, OpenRequestIgnoresTheUnreadBytes) {
    MessageBuffer request;
    // Every byte the parser has no business reading stays 0xA5. If it took a field from a
    // neighbouring offset, that pattern would turn up in the result.
    std::memset(request, 0xA5, sizeof request);
    PutU32(request, 0, kOpenCode);
    PutI32(request, 4, -7);
    request[8] = 5;
    PutU32(request, 73, 0);
    OpenFields open;
    ParseOpenRequest(request, &open);
    EXPECT_EQ(open.channel, -7);
    EXPECT_EQ(open.options.clientVersion, 5);
    EXPECT_EQ(open.options.sideFrames, 0u);
}

TEST(PhoneProtocol, OpenReplyRoundTrip) {
    MessageBuffer reply;
    std::memset(reply, 0xEE, sizeof reply);
    ASSERT_EQ(BuildOpenReply(reply, 3, 704, 576), kOpenReplySize);
    // These three words are constants of the reply, not arguments of the builder. The one at 24 is
    // also checked by the parser, as the change to 11 below shows.
    EXPECT_EQ(GetU32(reply, 16), 2u);
    EXPECT_EQ(GetU32(reply, 20), 0u);
    EXPECT_EQ(GetU32(reply, 24), 10u);
    EXPECT_TRUE(AllZero(reply, 28, kMessageBufferSize));
    OpenReplyFields fields;
    ASSERT_TRUE(ParseOpenReply(reply, kOpenReplySize, &fields));
    EXPECT_EQ(fields.channel, 3);
    EXPECT_EQ(fields.width, 704u);
    EXPECT_EQ(fields.height, 576u);
    // The content is still good here, so the length alone causes the refusal. The damaged word is
    // tried afterwards with the right length, which keeps the two causes apart.
    EXPECT_FALSE(ParseOpenReply(reply, 255, &fields));
    PutU32(reply, 24, 11);
    EXPECT_FALSE(ParseOpenReply(reply, kOpenReplySize, &fields));
}

// One request code serves two messages. The plain start carries nothing after the code, while the
// relay start adds the version at 8 and the side frames directly behind it at 9, not at 73 as in
// the open request.
TEST(PhoneProtocol, StartRequestInBothUses) {
    MessageBuffer sent, received;
    ASSERT_EQ(BuildStartRequest(sent, 300), 300u);
    EXPECT_EQ(GetU32(sent, 0), kStartCode);
    EXPECT_TRUE(AllZero(sent, 4, kMessageBufferSize));

    ASSERT_EQ(BuildRelayStartRequest(sent, 256, {static_cast<int8_t>(-1), 1}), 256u);
    EXPECT_EQ(sent[8], 0xFF);
    EXPECT_EQ(GetU32(sent, 9), 1u);  // at the odd offset 9
    EXPECT_TRUE(AllZero(sent, 13, kMessageBufferSize));
    Receive(sent, 256, received);
    EXPECT_EQ(RequestCode(received), kStartCode);
    StreamOptions options;
    ParseRelayStart(received, &options);
    EXPECT_EQ(options.clientVersion, -1);
    EXPECT_FALSE(IsCompact(options.clientVersion));
    EXPECT_EQ(options.sideFrames, 1u);
}

TEST(PhoneProtocol, StreamCommandRoundTrip) {
    // The last row uses a code without a named constant together with both ends of the int32
    // range, so neither function may filter codes or lose a sign.
    const StreamCommand cases[] = {
        {kChangeChannelCode, 0, 5},        {kSetRateCode, 2, -3},
        {kGetRateCode, -1, 0},             {kSideFrameSwitchCode, 0, kSideFramesOn},
        {12345, INT32_MIN, INT32_MAX},
    };
    for (const StreamCommand& c : cases) {
        SCOPED_TRACE(c.code);
        CommandBuffer command;
        std::memset(command, 0xEE, sizeof command);
        BuildStreamCommand(command, c.code, c.first, c.second);
        EXPECT_TRUE(AllZero(command, 12, kStreamCommandSize));
        const StreamCommand parsed = ParseStreamCommand(command);
        EXPECT_EQ(parsed.code, c.code);
        EXPECT_EQ(parsed.first, c.first);
        EXPECT_EQ(parsed.second, c.second);
    }
}

TEST(PhoneProtocol, CommandReplyRoundTrip) {
    const CommandReplyFields cases[] = {
        {kChangeChannelReplyCode, 77, 0},
        {kSetRateReplyCode, 2, 0},
        {kGetRateReplyCode, -5, 0},
        {kGetRateReplyCode, 1, 13},
    };
    for (const CommandReplyFields& c : cases) {
        SCOPED_TRACE(c.code);
        MessageBuffer reply;
        std::memset(reply, 0xEE, sizeof reply);
        ASSERT_EQ(BuildCommandReply(reply, c.code, c.channel, c.rate), kCommandReplySize);
        // The code is stored low byte first, so byte 0 tells the three replies apart:
        // kGetRateReplyCode is 0x07DA and begins with 0xDA.
        EXPECT_EQ(reply[0], static_cast<uint8_t>(c.code));  // 0xD8, 0xD9, 0xDA
        EXPECT_TRUE(AllZero(reply, 12, kCommandReplySize));
        CommandReplyFields fields;
        ASSERT_TRUE(ParseCommandReply(reply, kCommandReplySize, &fields));
        EXPECT_EQ(fields.code, c.code);
        EXPECT_EQ(fields.channel, c.channel);
        EXPECT_EQ(fields.rate, c.rate);
    }
}

// The layouts against raw bytes at their fixed offsets, so that a field put
// and read back at the same wrong offset still shows.
std::vector<uint8_t> BytesAt(const uint8_t* buffer, size_t offset, size_t count) {
    // The caller must keep offset + count within the buffer. Returning a vector lets one EXPECT_EQ
    // compare the whole run and print both sides when they differ.
    return std::vector<uint8_t>(buffer + offset, buffer + offset + count);
}

TEST(PhoneProtocol, RepliesPutTheirFieldsAtTheirOffsets) {
    LoginReplyBuffer login;
    const char host[kDdnsHostSize] = {'c', 'a', 'm'};
    // All four bytes differ, so a swapped order cannot pass: 0x11223344 has to appear as 44 33 22
    // 11.
    BuildLoginReply(login, 0x11223344, 1, host);
    MessageBuffer open;
    BuildOpenReply(open, 0x05060708, 0x0A0B0C0D, 0x01020304);
    MessageBuffer command;
    BuildCommandReply(command, kGetRateReplyCode, -2, 0x00AABBCC);
    struct Field {
        const char* what;
        // Borrowed from the three buffers above, which outlive the table.
        const uint8_t* message;
        size_t offset;
        std::vector<uint8_t> bytes;
    } fields[] = {
        {"login code", login, 0, {0xA8, 0, 0, 0}},
        {"login verdict", login, 8, {0x44, 0x33, 0x22, 0x11}},
        {"login ddnsValid", login, 12, {1, 0, 0, 0}},
        {"login ddnsHost", login, 16, {'c', 'a', 'm', 0}},
        {"open channel", open, 4, {0x08, 0x07, 0x06, 0x05}},
        {"open width", open, 8, {0x0D, 0x0C, 0x0B, 0x0A}},
        {"open height", open, 12, {0x04, 0x03, 0x02, 0x01}},
        {"command code", command, 0, {0xDA, 0x07, 0, 0}},
        {"command channel", command, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"command rate", command, 8, {0xCC, 0xBB, 0xAA, 0x00}},
    };
    for (const Field& f : fields) {
        // The length of the expected bytes decides how much is compared; for the host that is four
        // bytes, the zero after "cam" included.
        EXPECT_EQ(BytesAt(f.message, f.offset, f.bytes.size()), f.bytes) << f.what;
    }
}

TEST(PhoneProtocol, CommandArgumentsComeFromTheirOffsets) {
    // Written by hand, low byte first: F1 03 is 0x03F1, F6 FF FF FF is -10. The 0x77 bytes from 12
    // on belong to no field and must not affect the result.
    const CommandBuffer raw = {0xF1, 0x03, 0, 0,  0x09, 0, 0, 0,
                               0xF6, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x77};
    const StreamCommand parsed = ParseStreamCommand(raw);
    EXPECT_EQ(parsed.code, kSetRateCode);
    EXPECT_EQ(parsed.first, 9);
    EXPECT_EQ(parsed.second, -10);
    CommandBuffer built;
    BuildStreamCommand(built, kSetRateCode, 9, -10);
    // Only the 12 bytes of the three fields are compared, because the builder puts zeros where raw
    // holds 0x77.
    EXPECT_EQ(BytesAt(built, 0, 12), BytesAt(raw, 0, 12));
}

TEST(PhoneProtocol, PhoneRefusesRepliesOfTheWrongShape) {
    MessageBuffer reply;
    // 2011 is one above kGetRateReplyCode, 0x07DA or 2010. The builder writes whatever code it is
    // given; telling known codes from others is the parser's work.
    BuildCommandReply(reply, 2011, 0, 0);
    CommandReplyFields command;
    EXPECT_FALSE(ParseCommandReply(reply, kCommandReplySize, &command));
    BuildCommandReply(reply, kGetRateReplyCode, 0, 0);
    EXPECT_FALSE(ParseCommandReply(reply, 16, &command));

    LoginReplyBuffer login;
    const char host[kDdnsHostSize] = {};
    BuildLoginReply(login, 0, 0, host);
    LoginReplyFields fields;
    // 412 is the size of a MessageBuffer. The contents are valid, so the refusal must come from
    // the length.
    EXPECT_FALSE(ParseLoginReply(login, 412, &fields));
    PutU32(login, 4, 5);
    EXPECT_FALSE(ParseLoginReply(login, kLoginReplySize, &fields));
    // With the right length and no data, the parser has to test the pointer before it reads the
    // code.
    EXPECT_FALSE(ParseLoginReply(nullptr, kLoginReplySize, &fields));
}

}  // namespace
