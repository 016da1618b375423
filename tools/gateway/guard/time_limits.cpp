// The source time limits and their environment overrides.
#include "gateway/guard/time_limits.h"

#include <cstdlib>

#include "common/flag_parser.h"

namespace {

// Starts from the built-in source time limits and lets three environment variables replace them,
// one by one; a variable that is unset or that ParseInt refuses for the range 1 to 86400000 ms (24
// hours) leaves its default.
void Override(const char* name, std::chrono::milliseconds* limit) {
    const char* text = std::getenv(name);
    int value = 0;
    if (text != nullptr && ParseInt(text, 1, 24 * 3600 * 1000, &value)) {
        *limit = std::chrono::milliseconds(value);
    }
}

}  // namespace

SourceTimeLimits ReadSourceTimeLimits() {
    SourceTimeLimits limits;
    Override("GATEWAY_FRAME_LIMIT_MS", &limits.frameLimit);
    Override("GATEWAY_RELAY_GONE_MS", &limits.relayGone);
    Override("GATEWAY_LINGER_MS", &limits.linger);
    return limits;
}
