// Letter case in the host's single-byte texts: only A to Z fold, so every
// other byte compares as it stands. Shared by login verification and the
// POSIX INI reader. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Equal once A to Z are folded. isLeadByte(byte) tells the lead byte of a
// double-byte character: the byte after it is a trail byte and compares as
// it stands, since in GBK, Shift-JIS or Big5 many trail bytes lie in A to Z
// and folding them would make two characters one.
template <typename LeadByteTest>
bool EqualFoldingAscii(std::string_view a, std::string_view b, LeadByteTest isLeadByte) {
    if (a.size() != b.size()) return false;
    bool trailA = false;
    bool trailB = false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = trailA ? a[i] : LowerAscii(a[i]);
        const char y = trailB ? b[i] : LowerAscii(b[i]);
        if (x != y) return false;
        trailA = !trailA && isLeadByte(static_cast<uint8_t>(a[i]));
        trailB = !trailB && isLeadByte(static_cast<uint8_t>(b[i]));
    }
    return true;
}

// For texts of single-byte characters only.
inline bool EqualFoldingAscii(std::string_view a, std::string_view b) {
    return EqualFoldingAscii(a, b, [](uint8_t) { return false; });
}
