// The "MobileDL" block as a POSIX shared-memory object, so that every process
// with the library loaded sees the same eight bytes: "/MobileDL", or the name
// in $MOBILESTREAM_SHARED_BLOCK (read once, at the first use). A process
// that cannot map it falls back to a block of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr size_t kNameSize = 256;

SharedRelayBlock localBlock{};
char blockName[kNameSize] = "/MobileDL";

SharedRelayBlock* MapBlock() {
    const char* chosen = std::getenv("MOBILESTREAM_SHARED_BLOCK");
    if (chosen != nullptr && chosen[0] != '\0') {
        if (std::strlen(chosen) >= kNameSize) return &localBlock;
        std::strcpy(blockName, chosen);
    }
    const int fd = shm_open(blockName, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return &localBlock;
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, sizeof(SharedRelayBlock)) == 0) {
        mapped = mmap(nullptr, sizeof(SharedRelayBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (mapped == MAP_FAILED) return &localBlock;
    // A new object is zero-filled, which is the block's first state.
    return static_cast<SharedRelayBlock*>(mapped);
}

}  // namespace

SharedRelayBlock* SharedRelay() {
    static SharedRelayBlock* const block = MapBlock();
    return block;
}

}  // namespace platform
