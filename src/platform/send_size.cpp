// Every send hands the system all it is given.
#include "platform/send_size.h"

namespace platform {

int32_t SendSize(int32_t size) { return size; }
bool SendRefused(Socket) { return false; }

}  // namespace platform
