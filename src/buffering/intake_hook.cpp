// Nothing happens before the intake's hold.
#include "buffering/intake_hook.h"

void BeforeIntakeHold(int32_t) {}
