// SharedRelayDiscard: nothing to do, the section lives as long as the image
// that holds it.
#include "platform/test_seams.h"

namespace platform {

void SharedRelayDiscard() {}

}  // namespace platform
