// What the HTTP server is told at its start: where it listens, the
// password, the names and proxies it trusts, its certificate. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HttpOptions {
    std::string address = "127.0.0.1";  // IPv4, IPv6 or a host name (every address it has)
    uint16_t port = 8080;
    std::string auth;                     // USER:PASS for HTTP basic, empty for none
    std::vector<std::string> allowHosts;  // names a Host header may give besides the address
    std::string tlsCert, tlsKey;          // PEM files; both empty for plain HTTP
    // Proxies whose X-Forwarded-For names the client (addresses as
    // AddressText writes them); from anyone else it is ignored.
    std::vector<std::string> trustProxies;
};
