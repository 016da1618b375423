// The library's one setting of its own, shared by both backends.
#include <cstdlib>

#include "platform/platform.h"

#ifndef MOBILESTREAM_DDNS_DEFAULT
#define MOBILESTREAM_DDNS_DEFAULT "ddns.example.net"
#endif

namespace platform {

const char* DdnsDomain() {
    const char* domain = std::getenv("MOBILESTREAM_DDNS_DOMAIN");
    return (domain != nullptr && domain[0] != '\0') ? domain : MOBILESTREAM_DDNS_DEFAULT;
}

}  // namespace platform
