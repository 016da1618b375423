// What the HTTP server checks of a request before it serves it, as plain
// text tests with no state: the Host header (against DNS rebinding), a
// WebSocket upgrade's Origin (against other sites' pages), the basic
// credentials, and the clients the budgets count by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The host part of a Host header or an authority ("[::1]:8080" -> "::1",
// "Name.example.:80" -> "name.example"), lower case; empty when malformed.
std::string HostPart(std::string_view authority);

// Whether a request with this Host header may be served on a connection to
// localAddress (the address the client reached, as text): that address
// itself, "localhost" on loopback, or one of the allowed names.
bool HostAllowed(std::string_view host, const std::string& localAddress,
                 const std::vector<std::string>& allowed);

// Whether a WebSocket upgrade with this Origin comes from the gateway's own
// page: the same host and port as its Host header (the port its scheme
// implies where either names none, so that a proxy in front that ends TLS
// keeps working). No Origin (a program, not a browser) passes.
bool OriginAllowed(std::string_view origin, std::string_view host);

// Whether a browser sent the request for another site's page, or another
// origin's of this site (a port, a scheme), as its Sec-Fetch-Site tells:
// "same-site" and "cross-site" (and anything unknown) are foreign; "same-origin",
// "none" (typed in, a bookmark) and no header (a program, an old browser) pass.
bool ForeignFetch(std::string_view secFetchSite);

enum class Credentials { kNone, kWrong, kGood };
// An Authorization header against "USER:PASS": the basic scheme in any
// case. *user gets the user name that was sent, for the log.
Credentials CheckCredentials(std::string_view authorization, const std::string& expected,
                             std::string* user);

// %XX escapes of a path segment decoded; others kept as they are.
std::string PercentDecode(std::string_view text);

// Whom the budgets count a peer address by: an IPv4 address (also
// IPv4-mapped) whole, an IPv6 address by its /64.
std::string ClientKey(const std::string& address);
// The network a client belongs to, where one holder may have thousands of
// clients: an IPv6 address's /48; an IPv4 address alone.
std::string ClientGroup(const std::string& address);

// The client that a proxy names in X-Forwarded-For (every such header's
// values joined by commas): the last address, the one the proxy itself
// added. Empty when that is no IPv4 or IPv6 address.
std::string ForwardedClient(std::string_view forwardedFor);
