// Any bytes as the host's user file (and any text as its channel count),
// scanned by MobileVerify for a name and password that may carry the phone
// prefix; the verdict must keep one of its two forms.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "fuzz_support.h"
#include "mobilestream.h"
#include "platform/platform.h"

namespace {

constexpr char kConfig[] = "SysConfig/SysSet.ext";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDirectory();
    setenv("MOBILESTREAM_REGISTRY", "registry.ini", 1);
    mkdir("User", 0755);
    mkdir("SysConfig", 0755);
    // The lock InitMobileDll would make; the rest of the start-up (the
    // listener among it) has no part in a login check.
    platform::LockInit(&verifyLock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool phone = input.ConsumeBool();
    const int32_t channelCount = input.ConsumeIntegralInRange<int32_t>(-2, 40);
    const std::string configured = input.ConsumeRandomLengthString(16);
    std::string name = input.ConsumeRandomLengthString(64);
    const std::string password = input.ConsumeRandomLengthString(64);
    const std::string users = input.ConsumeRemainingBytesAsString();
    if (phone) name = std::string(PhoneLoginPrefix) + name;

    WriteWholeFile(kConfig, "[System Options]\r\nMaxRecCount=" + configured + "\r\n");
    WriteWholeFile("User/User.she", users);
    serverState.channelCount.store(channelCount, std::memory_order_relaxed);

    const LoginVerdict verdict = MobileVerify(name.c_str(), static_cast<int32_t>(name.size()),
                                              password.c_str(), static_cast<int32_t>(password.size()));
    if (std::string_view(name.c_str()).starts_with(PhoneLoginPrefix)) {
        FUZZ_CHECK(verdict == kPhoneRefused ||
                   (verdict >= kPhoneAccepted && verdict <= kPhoneAccepted + kChannelTableSize));
        return 0;
    }
    // Count x 100 + code in 32-bit wrapping arithmetic, the code 0, 1, or 2
    // plus some of the right bits 8, 16 and 32.
    const int32_t count = (channelCount >= 1 && channelCount <= kChannelTableSize)
                              ? channelCount
                              : platform::ProfileReadInt("System Options", "MaxRecCount", 0, kConfig);
    const uint32_t code = static_cast<uint32_t>(verdict) - static_cast<uint32_t>(count) * 100u;
    FUZZ_CHECK(code <= 1u || (code <= kCodeAllRights && (code - kCodeAccepted) % 8u == 0u));
    return 0;
}
