// Address ranges.
#include "gateway/guard/address_range.h"

#include "common/flag_parser.h"

namespace {

// strtol would also take blanks and signs.
bool Digits(const std::string& text, size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t* address) {
    const std::vector<std::string> parts = Split(text, '.');
    if (parts.size() != 4) return false;
    uint32_t value = 0;
    for (const std::string& part : parts) {
        int octet = 0;
        if (!Digits(part, 3) || !ParseInt(part, 0, 255, &octet)) return false;
        value = (value << 8) | static_cast<uint32_t>(octet);
    }
    *address = value;
    return true;
}

bool ParseAddressRange(const std::string& text, AddressRange* range) {
    const size_t slash = text.find('/');
    int prefix = 32;
    if (slash != std::string::npos &&
        (!Digits(text.substr(slash + 1), 2) || !ParseInt(text.substr(slash + 1), 0, 32, &prefix))) {
        return false;
    }
    uint32_t address = 0;
    if (!ParseIpv4(text.substr(0, slash), &address)) return false;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives a
    // shift by 8 and the mask 0xFFFFFF00.
    range->mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    range->network = address & range->mask;
    return true;
}

bool InRanges(const std::vector<AddressRange>& ranges, const std::string& address) {
    uint32_t value = 0;
    if (!ParseIpv4(address, &value)) return false;
    for (const AddressRange& range : ranges) {
        if ((value & range.mask) == range.network) return true;
    }
    return false;
}
