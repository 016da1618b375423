// The gateway's request checks as the HTTP sessions call them: the
// clients the budgets count by, Host and Origin, and basic credentials.
#include <gtest/gtest.h>

#include "gateway/guard/base64.h"
#include "gateway/guard/request_checks.h"

namespace {

// An IPv6 client is the first four groups of its address, in lower case and with the zeros of "::"
// written out: 2001:db8::1 becomes 2001, db8, 0, 0. An IPv4 address mapped into IPv6 counts as the
// plain one, so a client has one budget however its address is written.
TEST(RequestChecksTest, ClientsAreAddressesAndIpv6OnesTheirSlash64) {
    const struct {
        const char* address;
        const char* client;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5"},
        {"::ffff:203.0.113.5", "203.0.113.5"},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::99", "2001:db8:1:2::/64"},  // the same host's other address
        {"2001:DB8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"2001:db8::1", "2001:db8:0:0::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "0:0:0:0::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address), c.client) << c.address;
}

// One step coarser than ClientKey for IPv6: three groups stay, so 2001:db8:1:2 and 2001:db8:1:ffff
// fall together while 2001:db8:2 stays apart.
TEST(RequestChecksTest, ClientsGroupByTheirIpv6Slash48AndIpv4AddressesStandAlone) {
    const struct {
        const char* address;
        const char* group;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5"},
        {"::ffff:203.0.113.5", "203.0.113.5"},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::1", "2001:db8:1::/48"},  // another /64 of the same site
        {"2001:db8:2::1", "2001:db8:2::/48"},
    };
    for (const auto& c : cases) EXPECT_EQ(ClientGroup(c.address), c.group) << c.address;
}

TEST(RequestChecksTest, AProxysForwardedClientIsTheLastAddressItNames) {
    const struct {
        const char* forwarded;
        const char* client;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5"},
        {"198.51.100.1, 203.0.113.5", "203.0.113.5"},  // the client's own claim, then the proxy's
        {"198.51.100.1,203.0.113.5 ", "203.0.113.5"},
        {"2001:DB8::1", "2001:db8::1"},
        {"::ffff:203.0.113.5", "203.0.113.5"},
        {"203.0.113.5, unknown", ""},
        {"203.0.113.5:4000", ""},
        {"[2001:db8::1]", ""},
        {"", ""},
        {"999.0.0.1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ForwardedClient(c.forwarded), c.client) << c.forwarded;
}

TEST(RequestChecksTest, HostHeadersPassForTheAddressLocalhostAndAllowedNamesOnly) {
    const std::vector<std::string> allowed = {"cams.example"};
    // Here local is the address on the gateway's side of the connection. A port in the header may
    // be missing, but if present it must be a number within range. Names match whole, without
    // regard to case or a final dot, so an allowed name at the front of a longer one does not
    // pass.
    const struct {
        const char* host;
        const char* local;
        bool passes;
    } cases[] = {
        {"10.0.0.2:8080", "10.0.0.2", true},
        {"10.0.0.2", "10.0.0.2", true},
        {"10.0.0.3:8080", "10.0.0.2", false},
        {"localhost:8080", "127.0.0.1", true},
        {"localhost:8080", "10.0.0.2", false},  // a name only loopback may take for granted
        {"[::1]:8080", "::1", true},
        {"[::1", "::1", false},
        {"::1", "::1", false},  // IPv6 in a Host needs its brackets
        {"cams.example", "10.0.0.2", true},
        {"Cams.Example.:443", "10.0.0.2", true},
        {"cams.example:x", "10.0.0.2", false},
        {"cams.example:99999", "10.0.0.2", false},
        {"cams.example.evil.example", "10.0.0.2", false},
        {"", "10.0.0.2", false},
        {"a b", "10.0.0.2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostAllowed(c.host, c.local, allowed), c.passes) << c.host << " on " << c.local;
    }
}

TEST(RequestChecksTest, OriginsPassForTheGatewaysOwnPageOnly) {
    const struct {
        const char* origin;
        const char* host;
        bool passes;
    } cases[] = {
        {"", "10.0.0.2:8080", true},
        {"http://10.0.0.2:8080", "10.0.0.2:8080", true},
        {"HTTP://10.0.0.2:8080", "10.0.0.2:8080", true},
        {"https://cams.example", "cams.example", true},  // behind a proxy that ends TLS
        {"https://cams.example:443", "cams.example", true},
        {"http://cams.example", "cams.example:80", true},
        {"http://cams.example", "cams.example:8080", false},
        {"http://10.0.0.2:8081", "10.0.0.2:8080", false},
        {"http://evil.example:8080", "10.0.0.2:8080", false},
        {"null", "10.0.0.2:8080", false},
        {"file://", "10.0.0.2:8080", false},
        {"http://10.0.0.2:8080/page", "10.0.0.2:8080", false},
        {"http://[::1]:8080", "[::1]:8080", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginAllowed(c.origin, c.host), c.passes) << c.origin << " for " << c.host;
    }
}

TEST(RequestChecksTest, BasicCredentialsInAnyCaseOfTheScheme) {
    const std::string token = Base64Encode("viewer:s3cret");
    // Pins the encoder to a fixed text, since the cases below build their headers with it. The 13
    // bytes make four full groups and one byte over, hence 20 characters ending in two padding
    // signs.
    EXPECT_EQ(token, "dmlld2VyOnMzY3JldA==");
    // Only an empty header is kNone; another scheme or a broken token is kWrong. The user is
    // filled in as soon as the token decodes, even if the password is wrong. Passwords one
    // character too long or too short must fail, which a comparison of prefixes would miss.
    const struct {
        std::string header;
        Credentials verdict;
        const char* user;
    } cases[] = {
        {"", Credentials::kNone, ""},
        {"Basic " + token, Credentials::kGood, "viewer"},
        {"basic " + token, Credentials::kGood, "viewer"},
        {"bAsIc   " + token + " ", Credentials::kGood, "viewer"},
        {"Basic " + Base64Encode("viewer:wrong"), Credentials::kWrong, "viewer"},
        {"Basic " + Base64Encode("viewer:s3cretX"), Credentials::kWrong, "viewer"},
        {"Basic " + Base64Encode("viewer:s3cre"), Credentials::kWrong, "viewer"},
        {"Basic dmlld2VyOnMzY3JldA", Credentials::kWrong, ""},  // padding cut
        {"Basic dmlld2VyOnMzY3Jl*A==", Credentials::kWrong, ""},
        {"Bearer " + token, Credentials::kWrong, ""},
        {"Basic", Credentials::kWrong, ""},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a name left from the case before cannot pass for this one's.
        std::string user;
        EXPECT_EQ(CheckCredentials(c.header, "viewer:s3cret", &user), c.verdict) << c.header;
        EXPECT_EQ(user, c.user) << c.header;
    }
    // Lengths 0 to 4 go through each kind of padding. The last text is built with its length,
    // because it begins with a zero byte and would otherwise be empty.
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
    }
}

}  // namespace
