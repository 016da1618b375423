// IPv4 address ranges as --relay-allow takes them: "10.0.0.7" or
// "192.168.1.0/24". Pure text and bit work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AddressRange {
    uint32_t network = 0;  // host byte order, masked
    uint32_t mask = 0;
};

// A dotted IPv4 address; false for anything else.
bool ParseIpv4(const std::string& text, uint32_t* address);
// "ADDRESS" or "ADDRESS/PREFIX" with a prefix of 0 to 32.
bool ParseAddressRange(const std::string& text, AddressRange* range);
// Whether the dotted address lies in one of the ranges.
bool InRanges(const std::vector<AddressRange>& ranges, const std::string& address);
