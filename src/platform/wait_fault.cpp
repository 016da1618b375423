// A wait fails only when the system says so.
#include "platform/wait_fault.h"

namespace platform {

bool WaitFaulted(Socket) { return false; }

}  // namespace platform
