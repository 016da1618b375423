// GetPrivateProfileIntA and WritePrivateProfileStringA over our own INI
// reader and writer.
#include <new>
#include <system_error>
#include <string>

#include "platform/platform.h"
#include "platform/posix/ini_file.h"

namespace platform {

namespace {

// GetPrivateProfileIntA reads the value into a 30-character buffer first.
constexpr size_t kProfileIntChars = 29;

// RtlUnicodeStringToInteger with base 0, as GetPrivateProfileIntA uses it:
// blanks, a sign, a 0x / 0o / 0b prefix, then digits up to the first one
// that does not belong; no digits give 0 and the sum wraps at 32 bits.
uint32_t ParseProfileInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t base = 10;
    if (i + 1 < text.size() && text[i] == '0') {
        const char mark = text[i + 1];
        if (mark == 'x') base = 16;
        if (mark == 'o') base = 8;
        if (mark == 'b') base = 2;
        if (base != 10) i += 2;
    }
    uint32_t total = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t digit = 99;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        if (c >= 'a' && c <= 'z') digit = static_cast<uint32_t>(c - 'a') + 10;
        if (c >= 'A' && c <= 'Z') digit = static_cast<uint32_t>(c - 'A') + 10;
        if (digit >= base) break;
        total = total * base + digit;
    }
    return negative ? 0u - total : total;
}

}  // namespace

int32_t ProfileReadInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr) return defaultValue;
    try {
        std::string text;
        bool missing = false;
        if (!ini::Load(path, &text, &missing) || missing) return defaultValue;
        std::string value;
        if (!ini::FindValue(text, section, key, &value) || value.empty()) return defaultValue;
        const std::string_view digits = std::string_view(value).substr(0, kProfileIntChars);
        return static_cast<int32_t>(ParseProfileInt(digits));
    } catch (const std::bad_alloc&) {
        return defaultValue;
    }
}

// A null value removes the key and a null key the whole section, as the
// Win32 call does.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* path) {
    if (section == nullptr || path == nullptr || path[0] == '\0') return false;
    try {
        std::lock_guard<std::mutex> hold(ini::WriteMutex());
        std::string text;
        bool missing = false;
        if (!ini::Load(path, &text, &missing)) return false;
        if (key == nullptr) {
            const std::vector<ini::Line> lines = ini::Parse(text);
            const int header = ini::FindSection(lines, section);
            if (header < 0) return true;
            ini::RemoveSection(&text, lines, header);
        } else if (value == nullptr) {
            if (!ini::RemoveEntry(&text, section, key)) return true;
        } else {
            ini::SetValue(&text, section, key, value);
        }
        return ini::Store(path, text, 0644);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace platform
