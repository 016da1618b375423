// The dynamic-DNS name of a login reply.
#include "opening/ddns_name.h"

#include <cstring>

#include "platform/platform.h"
#include "wire/host_files.h"

namespace {

// label, a dot and the domain, cut to 31 characters and a zero.
void JoinWithDomain(char (&host)[kDdnsHostSize], const char* label, size_t labelLength) {
    const char* domain = platform::DdnsDomain();
    size_t used = 0;
    auto append = [&](const char* text, size_t length) {
        const size_t room = kDdnsHostSize - 1 - used;
        const size_t take = length < room ? length : room;
        std::memcpy(host + used, text, take);
        used += take;
    };
    append(label, labelLength);
    append(".", 1);
    append(domain, std::strlen(domain));
    host[used] = '\0';
}

}  // namespace

uint32_t LookUpDdnsName(char (&host)[kDdnsHostSize]) {
    std::memset(host, 0, sizeof(host));
    platform::RegistryKey key = 0;
    if (platform::RegistryOpen(kDdnsKey, &key) != platform::kRegOk) return 0;
    char label[kDdnsHostSize] = {};
    uint32_t stored = sizeof(label);
    const int32_t read = platform::RegistryQueryString(key, kDdnsValue, label, &stored);
    platform::RegistryClose(key);
    if (read != platform::kRegOk) return 0;
    const void* zero = std::memchr(label, 0, sizeof(label));
    const size_t length = zero != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(zero) - label)
                              : sizeof(label);
    if (length == 0 || stored == 0 || (length == 1 && label[0] == ' ')) return 0;
    if (stored < kDdnsFullNameSize) {
        JoinWithDomain(host, label, length);
    } else {
        std::memcpy(host, label, length);  // 32 characters leave no zero
    }
    return 1;
}
