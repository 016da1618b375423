// How long DestroyMobileDll waits, past its pause, for the library's threads
// to leave its code: kThreadDrainMs in the library; test builds link
// seams/drain_bound.cpp, whose bound a test may shorten
// (seams/drain_bound.h).
#pragma once

#include <cstdint>

uint32_t ThreadDrainBoundMs();
