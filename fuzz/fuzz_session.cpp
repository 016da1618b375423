// A session fed whatever a phone sends from its first byte: any opening
// request of any size, any second message, then any stream commands.
#include "session_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    session_fuzz::StartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    session_fuzz::Script script;
    const int origin = input.ConsumeIntegralInRange(0, 3);
    // -1 remote, -2 local, or a relay connection for channel 0 or 1.
    script.origin = origin == 0 ? -1 : origin == 1 ? -2 : (origin - 2) * 1000 + 3;
    script.channelCount = input.ConsumeIntegralInRange(0, 4);
    script.opening = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 420));
    script.second = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 420));
    script.frames = session_fuzz::FramesFrom(input);
    script.commands = input.ConsumeRemainingBytes<uint8_t>();
    session_fuzz::Run(script);
    return 0;
}
