// The library's own drain bound.
#include "frame/drain_bound.h"

#include "frame/lifecycle.h"

uint32_t ThreadDrainBoundMs() { return kThreadDrainMs; }
