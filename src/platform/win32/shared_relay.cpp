// The "MobileDL" block: a PE section that the loader maps once for every
// process that loads the DLL (shared, readable, writable). The linker gives
// an initialised variable of a named section real file contents, which a
// shared section needs.
#include <cstddef>

#include "platform/win32/native.h"

namespace platform {

static_assert(offsetof(SharedRelayBlock, relayQueueBusy) == 0, "relayQueueBusy at 0");
static_assert(offsetof(SharedRelayBlock, pendingRelayCount) == 4, "pendingRelayCount at 4");

namespace {

__attribute__((section("MobileDL"), shared, used))
SharedRelayBlock mobileDlBlock = {{0}, {0, 0, 0}, {0}};

}  // namespace

SharedRelayBlock* SharedRelay() { return &mobileDlBlock; }

}  // namespace platform
