// The library's own drain bound.
#include "library/drain_bound.h"

#include "library/lifecycle.h"

uint32_t ThreadDrainBoundMs() { return kThreadDrainMs; }
