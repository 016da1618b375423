// Host, Origin and credentials checks.
#include "gateway/guard/request_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gateway/guard/base64.h"

namespace {

// Judges a request's headers and the addresses behind it as plain text, keeping nothing between
// calls. HostPart and PortPart split an authority between them, one answering an empty string and
// the other -1 for what it cannot read; HostAllowed and OriginAllowed ask both, since each notices
// errors that the other lets pass. CheckCredentials decodes the basic token and compares it whole.
// The client functions bring an IPv4-mapped address and its plain IPv4 form to the same text, so
// that both count as one client.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool IsLoopbackText(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

// Compares without an early exit, so the time taken tells nothing.
bool SameSecret(std::string_view a, std::string_view b) {
    // A difference in length already decides the result, but the loop still runs over all of a;
    // past the end of b it compares with 0 instead of reading out of bounds.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// An authority's port; fallback when it names none, -1 when malformed.
int PortPart(std::string_view authority, int fallback) {
    size_t colon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        // HostPart does not look at what follows the bracket, so "[::1]x" is only caught here, by
        // the test for a colon.
        if (close == std::string_view::npos) return -1;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return -1;
            colon = close + 1;
        }
    } else {
        colon = authority.rfind(':');
    }
    if (colon == std::string_view::npos) return fallback;
    const std::string_view digits = authority.substr(colon + 1);
    // Five digits at most keep the sum below within an int: 99999 is the largest it can reach, and
    // the final test turns 65536 and above into -1. A colon with nothing after it is malformed
    // too, not a missing port.
    if (digits.empty() || digits.size() > 5) return -1;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

}  // namespace

std::string HostPart(std::string_view authority) {
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return std::string();
        // Takes what lies between the brackets: in "[::1]:8080" the closing one is at 4, so three
        // characters from 1 give "::1".
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string_view::npos &&
            host.find(':', colon + 1) != std::string_view::npos) {
            return std::string();  // IPv6 without brackets
        }
        host = host.substr(0, colon);
        // A fully qualified name may end in a dot; without it "name.example." equals
        // "name.example".
        if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    }
    for (const char c : host) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                        c == ':' || c == '_';
        if (!ok) return std::string();
    }
    return Lower(host);
}

bool HostAllowed(std::string_view host, const std::string& localAddress,
                 const std::vector<std::string>& allowed) {
    const std::string name = HostPart(host);
    // The port's number does not matter here, only that it can be read, so the fallback 0 passes.
    // The test for an empty name also keeps a malformed entry in allowed, which HostPart makes
    // empty, from matching a malformed header.
    if (name.empty() || PortPart(host, 0) < 0) return false;
    if (name == Lower(localAddress)) return true;
    if (name == "localhost" && IsLoopbackText(localAddress)) return true;
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& a) { return HostPart(a) == name; });
}

bool OriginAllowed(std::string_view origin, std::string_view host) {
    if (origin.empty()) return true;
    const std::string lowered = Lower(origin);
    int defaultPort = 0;
    // A view into lowered, which therefore has to live until the last comparison.
    std::string_view rest = lowered;
    if (rest.rfind("http://", 0) == 0) {
        defaultPort = 80;
        rest.remove_prefix(7);
    } else if (rest.rfind("https://", 0) == 0) {
        defaultPort = 443;
        rest.remove_prefix(8);
    } else {
        return false;  // "null" and every other scheme
    }
    if (rest.find('/') != std::string_view::npos) return false;
    const std::string originHost = HostPart(rest);
    return !originHost.empty() && originHost == HostPart(host) &&
           PortPart(rest, defaultPort) == PortPart(host, defaultPort) &&
           PortPart(rest, defaultPort) > 0;
}

bool ForeignFetch(std::string_view secFetchSite) {
    const std::string site = Lower(secFetchSite);
    return !site.empty() && site != "same-origin" && site != "none";
}

Credentials CheckCredentials(std::string_view authorization, const std::string& expected,
                             std::string* user) {
    // Cleared first, so that an early return leaves no name from a previous call. A name set
    // further down is only what was sent; it is there for a wrong password too.
    user->clear();
    while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
    if (authorization.empty()) return Credentials::kNone;
    const size_t space = authorization.find(' ');
    if (space == std::string_view::npos || Lower(authorization.substr(0, space)) != "basic") {
        return Credentials::kWrong;
    }
    std::string_view token = authorization.substr(space);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    const auto decoded = Base64Decode(token);
    if (!decoded) return Credentials::kWrong;
    *user = decoded->substr(0, decoded->find(':'));
    // The decoded text is compared as a whole, so a password may contain colons; only the user
    // name ends at the first one.
    return SameSecret(*decoded, expected) ? Credentials::kGood : Credentials::kWrong;
}

namespace {

// The eight 16-bit groups of an IPv6 address; false for anything else.
bool Ipv6Groups(const std::string& address, uint16_t groups[8]) {
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    for (int i = 0; i < 8; ++i) {
        // The bytes come in network order, the high one first: 0x20 and 0x01 make the group
        // 0x2001.
        groups[i] = static_cast<uint16_t>(parsed.s6_addr[2 * i] << 8 | parsed.s6_addr[2 * i + 1]);
    }
    return true;
}

bool Ipv4Mapped(const uint16_t groups[8]) {
    return groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
           groups[4] == 0 && groups[5] == 0xffff;
}

// "a:b:c::/N" of the first count groups; an IPv4-mapped address as IPv4.
std::string Ipv6Prefix(const std::string& address, int count) {
    uint16_t groups[8];
    // Text that does not parse as IPv6 serves as its own key.
    if (!Ipv6Groups(address, groups)) return address;
    if (Ipv4Mapped(groups)) {
        return std::to_string(groups[6] >> 8) + "." + std::to_string(groups[6] & 0xff) + "." +
               std::to_string(groups[7] >> 8) + "." + std::to_string(groups[7] & 0xff);
    }
    std::string key;
    for (int i = 0; i < count; ++i) {
        char group[8];
        std::snprintf(group, sizeof(group), "%s%x", i > 0 ? ":" : "", groups[i]);
        key += group;
    }
    // With count 4, "2001:db8:1:2:3::5" gives "2001:db8:1:2::/64"; with count 3 it gives
    // "2001:db8:1::/48".
    return key + "::/" + std::to_string(16 * count);
}

}  // namespace

std::string ClientKey(const std::string& address) {
    if (address.find(':') == std::string::npos) return address;
    return Ipv6Prefix(address, 4);  // the /64 a host is given
}

std::string ClientGroup(const std::string& address) {
    if (address.find(':') == std::string::npos) return address;
    return Ipv6Prefix(address, 3);  // the /48 a site is given
}

std::string ForwardedClient(std::string_view forwardedFor) {
    const size_t comma = forwardedFor.rfind(',');
    std::string_view last = comma == std::string_view::npos ? forwardedFor
                                                            : forwardedFor.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    const std::string text(last);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return std::string();
    }
    uint16_t groups[8];
    Ipv6Groups(text, groups);
    if (Ipv4Mapped(groups)) return Ipv6Prefix(text, 4);
    char out[INET6_ADDRSTRLEN] = {};
    // Writing the parsed address out again gives each one a single spelling: "2001:DB8::0:1"
    // becomes "2001:db8::1".
    inet_ntop(AF_INET6, &v6, out, sizeof(out));
    return out;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            // The end pointer tells whether both characters were used; for "%zz" it stays at the
            // first, and the percent sign is copied as it is. Decoding happens once: "%2541"
            // becomes "%41", not "A".
            if (hex.size() == 2 && *end == '\0') {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}
