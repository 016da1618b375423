// The lead bytes of the double-byte code pages that a host's texts may use,
// as Windows's tables have them; the code page comes from the environment.
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr char kCodePageVariable[] = "MOBILESTREAM_CODEPAGE";

uint32_t ChosenCodePage() {
    const char* text = std::getenv(kCodePageVariable);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

bool IsLeadByte(uint8_t byte) {
    switch (ChosenCodePage()) {
        case 932:  // Shift-JIS: 0xA0 to 0xDF stand alone (katakana)
            return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
        case 936:  // GBK
        case 949:  // Unified Hangul
        case 950:  // Big5
            return byte >= 0x81 && byte <= 0xFE;
        default: return false;
    }
}

}  // namespace platform
