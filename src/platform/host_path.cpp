// Host paths below the current directory, the same for both backends but
// for the separator.
#include <cstring>

#include "platform/path_separator.h"
#include "platform/platform.h"

namespace platform {

bool HostPath(char (&buffer)[kMaxPath], const char* relative) {
    if (relative == nullptr) relative = "";
    const char separator = PathSeparator();
    const uint32_t length = CurrentDirectory(buffer, kMaxPath);
    // A length of kMaxPath or more is the size the directory alone needs.
    const bool fits = length > 0 && length < kMaxPath;
    const size_t rest = std::strlen(relative);
    const bool addSeparator = fits && buffer[length - 1] != separator;
    if (!fits || length + (addSeparator ? 1 : 0) + rest + 1 > kMaxPath) {
        buffer[0] = '\0';
        return false;
    }
    char* end = buffer + length;
    if (addSeparator) *end++ = separator;
    for (size_t i = 0; i <= rest; ++i) end[i] = relative[i] == '/' ? separator : relative[i];
    return true;
}

}  // namespace platform
