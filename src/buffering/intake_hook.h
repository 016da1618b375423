// The moment in MobilePutSubFrame for a frame of a watched channel after its
// unlocked look at the channel and before the hold that looks at the ring and
// stores the frame, with no lock held. The library's own call does nothing;
// test builds link seams/intake_hook.cpp, which lets a test act there
// (seams/intake_hook.h).
#pragma once

#include <cstdint>

void BeforeIntakeHold(int32_t channel);
