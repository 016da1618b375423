// The library keeps no count of its thread starts.
#include "platform/thread_starts.h"

namespace platform {

void NoteThreadStarts(int32_t) {}

}  // namespace platform
