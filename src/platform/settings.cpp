// The library's one setting of its own, shared by both backends.
#include <cstdlib>

#include "platform/platform.h"

// The default domain has one home, the build's MS_DDNS_DEFAULT setting.
#ifndef MOBILESTREAM_DDNS_DEFAULT
#error "MOBILESTREAM_DDNS_DEFAULT comes from the build (CMake's MS_DDNS_DEFAULT)"
#endif

namespace platform {

const char* DdnsDomain() {
    const char* domain = std::getenv("MOBILESTREAM_DDNS_DOMAIN");
    return (domain != nullptr && domain[0] != '\0') ? domain : MOBILESTREAM_DDNS_DEFAULT;
}

}  // namespace platform
