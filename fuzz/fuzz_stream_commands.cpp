// A phone that opened a channel properly and then sends any stream commands
// while the host pushes frames of every type.
#include "phone/phone_requests.h"
#include "session_driver.h"

// Runs once per process; every later input drives its session against this one started library.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    session_fuzz::StartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    session_fuzz::Script script;
    script.origin = input.ConsumeBool() ? -1 : -2;
    script.channelCount = input.ConsumeIntegralInRange(1, 4);
    const int32_t channel = input.ConsumeIntegralInRange(0, script.channelCount - 1);
    const StreamOptions options{input.ConsumeIntegral<int8_t>(), input.ConsumeIntegral<uint32_t>()};
    MessageBuffer message;
    script.opening.assign(message, message + BuildOpenRequest(message, 256, channel, options));
    script.second.assign(message, message + BuildStartRequest(message, 256));
    script.frames = session_fuzz::FramesFrom(input);
    // Whole commands mostly: a code from the table or any, then two arguments.
    static constexpr uint32_t kCodes[] = {kChangeChannelCode, kSetRateCode, kGetRateCode,
                                          kSideFrameSwitchCode};
    while (input.remaining_bytes() > 0 && script.commands.size() < 64 * kStreamCommandSize) {
        CommandBuffer command;
        const uint32_t code = input.ConsumeBool() ? kCodes[input.ConsumeIntegralInRange(0, 3)]
                                                  : input.ConsumeIntegral<uint32_t>();
        const int32_t first = input.ConsumeIntegralInRange(-2, 5);
        // A side-frame switch's values, a channel (a ChangeChannel's), or any.
        int32_t second;
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0: second = input.ConsumeIntegralInRange(4095, 4098); break;
            case 1: second = input.ConsumeIntegralInRange(-2, 5); break;
            default: second = input.ConsumeIntegral<int32_t>(); break;
        }
        BuildStreamCommand(command, code, first, second);
        script.commands.insert(script.commands.end(), command, command + sizeof(command));
    }
    session_fuzz::Run(script);
    return 0;
}
