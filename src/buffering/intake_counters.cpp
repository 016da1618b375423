// The frame intake's counters.
#include "buffering/intake_counters.h"

// One block of counters per channel, zero from program start; a reset clears them one by one, so a
// concurrent reader may see some cleared and others not.
IntakeCounters intakeCounters[kChannelTableSize];

void ResetIntakeCounters() {
    for (IntakeCounters& c : intakeCounters) {
        c.framesStored.store(0, std::memory_order_relaxed);
        c.framesDropped.store(0, std::memory_order_relaxed);
        c.framesRefused.store(0, std::memory_order_relaxed);
        c.keyFrameRequests.store(0, std::memory_order_relaxed);
    }
}
