// SharedRelayDiscard: removes the shared-memory object named by
// MOBILESTREAM_SHARED_BLOCK, which the test process chose for itself. The
// default name may be a real host's, so it is left alone.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/test_seams.h"

namespace platform {

void SharedRelayDiscard() {
    constexpr size_t kNameSize = 256;  // as long as the block's name may be
    const char* chosen = std::getenv("MOBILESTREAM_SHARED_BLOCK");
    if (chosen == nullptr || chosen[0] == '\0' || std::strlen(chosen) >= kNameSize) return;
    shm_unlink(chosen);
}

}  // namespace platform
