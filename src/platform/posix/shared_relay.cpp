// The "MobileDL" block as the POSIX shared-memory object "/MobileDL", so that
// every process with the library loaded sees the same eight bytes. A process
// that cannot map it falls back to a block of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

namespace {

SharedRelayBlock localBlock{};

SharedRelayBlock* MapBlock() {
    const int fd = shm_open("/MobileDL", O_RDWR | O_CREAT, 0600);
    if (fd < 0) return &localBlock;
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, sizeof(SharedRelayBlock)) == 0) {
        mapped = mmap(nullptr, sizeof(SharedRelayBlock), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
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
