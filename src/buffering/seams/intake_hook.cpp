// Calls the test's hook, if one is set, before the intake's hold.
#include "buffering/seams/intake_hook.h"

#include <atomic>

#include "buffering/intake_hook.h"

namespace {

std::atomic<IntakeHook> betweenLooks{nullptr};

}  // namespace

void BeforeIntakeHold(int32_t channel) {
    if (const IntakeHook hook = betweenLooks.load(std::memory_order_relaxed)) hook(channel);
}

void SetIntakeHookForTests(IntakeHook hook) { betweenLooks.store(hook, std::memory_order_relaxed); }
