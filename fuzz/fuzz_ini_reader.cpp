// Any bytes as an INI file, read as the host's configuration file is: the
// line parser, the section and key lookups, and the profile integer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/posix/ini_file.h"

namespace ini = platform::ini;

namespace {

// Every line lies inside the text, the lines tile it without gaps, and the
// names and values lie inside their own line.
void CheckLines(std::string_view text, const std::vector<ini::Line>& lines) {
    size_t expected = 0;
    for (const ini::Line& line : lines) {
        FUZZ_CHECK(line.begin == expected);
        FUZZ_CHECK(line.begin <= line.end && line.end <= line.next && line.next <= text.size());
        FUZZ_CHECK(line.next > line.begin);
        for (std::string_view part : {line.name, line.value}) {
            if (part.empty()) continue;
            FUZZ_CHECK(part.data() >= text.data() + line.begin);
            FUZZ_CHECK(part.data() + part.size() <= text.data() + line.end);
        }
        expected = line.next;
    }
    FUZZ_CHECK(expected == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(64);
    const std::string key = input.ConsumeRandomLengthString(64);
    const int32_t fallback = input.ConsumeIntegral<int32_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::vector<ini::Line> lines = ini::Parse(text);
    CheckLines(text, lines);

    std::string value;
    const bool found = ini::FindValue(text, section, key, &value);
    if (found) {
        FUZZ_CHECK(ini::FindSection(lines, section) >= 0);
        FUZZ_CHECK(value.size() <= text.size());
    }

    // The same through the file, as GetPrivateProfileIntA reads it.
    WriteWholeFile("SysSet.ext", text);
    const int32_t read = platform::ProfileReadInt(section.c_str(), key.c_str(), fallback,
                                                  "SysSet.ext");
    // A key that is missing or empty, or whose name the C string cuts short,
    // gives the default.
    if ((!found || value.empty()) && section.find('\0') == std::string::npos &&
        key.find('\0') == std::string::npos) {
        FUZZ_CHECK(read == fallback);
    }
    return 0;
}
