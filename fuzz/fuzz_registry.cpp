// Any bytes as the file that stands for HKEY_CURRENT_USER: opening keys and
// querying string values with buffers of every size, as the login check and
// the dynamic-DNS lookup do, and the test seam's write that must read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

constexpr char kFile[] = "registry.ini";
constexpr uint8_t kUntouched = 0xA5;

// One RegQueryValueExA with a buffer of the given size, checked against the
// size-only query: the same stored size, the value on success, the buffer
// left alone when it is too small.
void CheckQuery(platform::RegistryKey key, const char* name, uint32_t bufferSize) {
    uint32_t stored = 0;
    const int32_t sizeOnly = platform::RegistryQueryString(key, name, nullptr, &stored);
    char buffer[128];
    std::memset(buffer, kUntouched, sizeof(buffer));
    uint32_t size = bufferSize;
    const int32_t result = platform::RegistryQueryString(key, name, buffer, &size);
    if (sizeOnly != platform::kRegOk) {
        FUZZ_CHECK(result == sizeOnly);
        return;
    }
    FUZZ_CHECK(stored >= 1);
    if (bufferSize < stored) {
        FUZZ_CHECK(result == platform::kRegMoreData && size == stored);
        for (uint32_t i = 0; i < sizeof(buffer); ++i) {
            FUZZ_CHECK(static_cast<uint8_t>(buffer[i]) == kUntouched);
        }
    } else {
        FUZZ_CHECK(result == platform::kRegOk && size == stored);
        FUZZ_CHECK(buffer[stored - 1] == '\0');
        FUZZ_CHECK(static_cast<uint8_t>(buffer[stored]) == kUntouched || stored == sizeof(buffer));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDirectory();
    setenv("MOBILESTREAM_REGISTRY", kFile, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string keyPath = input.ConsumeRandomLengthString(48);
    const std::string name = input.ConsumeRandomLengthString(24);
    const std::string newValue = input.ConsumeRandomLengthString(40);
    const uint32_t bufferSize = input.ConsumeIntegralInRange<uint32_t>(0, 127);
    const bool write = input.ConsumeBool();
    WriteWholeFile(kFile, input.ConsumeRemainingBytesAsString());

    platform::RegistryKey key = 0;
    if (platform::RegistryOpen(keyPath.c_str(), &key) == platform::kRegOk) {
        FUZZ_CHECK(key != 0);
        CheckQuery(key, name.c_str(), bufferSize);
        CheckQuery(key, "UserName", bufferSize);
        platform::RegistryClose(key);
    } else {
        FUZZ_CHECK(key == 0);
    }

    if (write && platform::RegistrySetString(keyPath.c_str(), name.c_str(), newValue.c_str()) ==
                     platform::kRegOk) {
        // What was written reads back exactly, blanks and quotes included.
        FUZZ_CHECK(platform::RegistryOpen(keyPath.c_str(), &key) == platform::kRegOk);
        char buffer[64];
        uint32_t stored = sizeof(buffer);
        FUZZ_CHECK(platform::RegistryQueryString(key, name.c_str(), buffer, &stored) ==
                   platform::kRegOk);
        const size_t expected = std::strlen(newValue.c_str());
        FUZZ_CHECK(stored == expected + 1 && std::memcmp(buffer, newValue.c_str(), stored) == 0);
        platform::RegistryClose(key);
    }
    return 0;
}
