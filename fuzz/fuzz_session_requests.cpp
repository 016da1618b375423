// What a phone sends a session, read by the server side's parsers as the
// session reads it: an opening request taken by one receive of up to 412
// bytes into a zeroed buffer, then 16-byte stream commands.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/stream_commands.h"
#include "fuzz_support.h"
#include "opening/phone_protocol.h"
#include "phone/phone_requests.h"

namespace {

// The range check comes first because length then indexes text. The strlen match rules out an
// earlier zero: 'a', 0, 'b' with length 3 fails, as strlen gives 1.
void CheckText(const char* text, int32_t length) {
    FUZZ_CHECK(length >= 0 && length <= static_cast<int32_t>(kTextFieldSize));
    FUZZ_CHECK(text[length] == '\0' && std::strlen(text) == static_cast<size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    MessageBuffer request;
    // Bytes the opening doesn't reach must read as zero; the expected code below relies on it.
    std::memset(request, 0, sizeof(request));
    const std::vector<uint8_t> opening = input.ConsumeBytes<uint8_t>(
        input.ConsumeIntegralInRange<size_t>(0, kMessageBufferSize));
    if (!opening.empty()) std::memcpy(request, opening.data(), opening.size());

    const uint32_t code = RequestCode(request);
    // Little-endian, with missing bytes as zero: an opening of just 01 02 gives 0x0201.
    uint32_t expected = 0;
    for (size_t i = 0; i < 4 && i < opening.size(); ++i) {
        expected |= static_cast<uint32_t>(opening[i]) << (8 * i);
    }
    FUZZ_CHECK(code == expected);
    LoginFields login;
    ParseLoginRequest(request, &login);
    CheckText(login.userName, login.userNameLength);
    CheckText(login.password, login.passwordLength);
    // Each parser runs whatever the code says; these last two results aren't compared.
    OpenFields open;
    ParseOpenRequest(request, &open);
    StreamOptions relay;
    ParseRelayStart(request, &relay);

    // Only whole commands are taken, so the copy never reads past the vector: 40 bytes left make
    // two commands and 8 are dropped.
    while (input.remaining_bytes() >= kStreamCommandSize) {
        CommandBuffer command;
        const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(kStreamCommandSize);
        std::memcpy(command, bytes.data(), kStreamCommandSize);
        const StreamCommand parsed = ParseStreamCommand(command);
        CommandBuffer rebuilt;
        BuildStreamCommand(rebuilt, parsed.code, parsed.first, parsed.second);
        // The rebuild gets only code, first and second, so the comparison stops after 12 bytes.
        FUZZ_CHECK(std::memcmp(rebuilt, command, 12) == 0);
    }
    return 0;
}
