// UseCodePage: sets MOBILESTREAM_CODEPAGE, as a user would.
#include <cstdlib>
#include <string>

#include "platform/test_seams.h"

namespace platform {

void UseCodePage(uint32_t codePage) {
    constexpr char kCodePageVariable[] = "MOBILESTREAM_CODEPAGE";
    if (codePage == 0) {
        unsetenv(kCodePageVariable);
    } else {
        setenv(kCodePageVariable, std::to_string(codePage).c_str(), 1);
    }
}

}  // namespace platform
