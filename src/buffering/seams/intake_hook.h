// A test's call at the moment before the intake's hold that looks at the
// ring and stores the frame (buffering/intake_hook.h).
#pragma once

#include <cstdint>

// Null (the default): nothing is called.
using IntakeHook = void (*)(int32_t channel);
void SetIntakeHookForTests(IntakeHook hook);
