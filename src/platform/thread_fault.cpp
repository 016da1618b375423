// A thread start fails only when the system says so.
#include "platform/thread_fault.h"

namespace platform {

bool ThreadStartRefused() { return false; }

}  // namespace platform
