// How long DestroyMobileDll takes with many live phone sessions, and whether
// any thread of the library is left afterwards. Prints its figures; asserts
// nothing. Usage: bench_shutdown [sessions, default 200]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mobilestream.h"
#include "phone/phone_requests.h"
#include "platform/platform.h"
#include "platform/test_seams.h"

namespace {

// Runs the library in a scratch directory on a free loopback port and times its teardown under
// load. main writes the port into a settings file, starts the library, opens the sessions one by
// one through Viewer and polls Viewers until they are counted. The phones' sockets stay open
// across DestroyMobileDll, so the teardown meets live sessions. The exit status is 0 only when no
// library thread remains.
constexpr int32_t kChannels = 36;

uint32_t Ip(const char* text) { return platform::AddressFromText(text); }

// A stream may deliver the bytes in pieces, so the loop adds them up until size is reached. A
// closed connection, an error or a timeout gives false, with the buffer perhaps partly filled.
bool ReceiveAll(platform::Socket s, uint8_t* buffer, uint32_t size) {
    for (uint32_t got = 0; got < size;) {
        const int32_t n =
            platform::SocketReceive(s, buffer + got, static_cast<int32_t>(size - got));
        if (n <= 0) return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

// A phone that opens and starts a channel, then reads nothing more.
platform::Socket Viewer(uint16_t port, int32_t channel) {
    const platform::Socket s = platform::SocketOpenStream();
    if (s == platform::kInvalidSocket) return s;
    // Bounds the wait for the open reply to 10 s, so a silent server cannot hang the run.
    platform::SocketSetReceiveTimeout(s, 10000);
    MessageBuffer request = {};
    uint8_t reply[kOpenReplySize];
    const uint32_t size = BuildOpenRequest(request, kOpeningMinSize, channel, {2, 0});
    MessageBuffer start = {};
    const uint32_t startSize = BuildStartRequest(start, kOpeningMinSize);
    // The || chain fixes the order: the start request goes out only once the whole open reply has
    // arrived. The first step that fails closes the socket.
    if (!platform::SocketConnect(s, Ip("127.0.0.1"), port) ||
        platform::SocketSend(s, request, static_cast<int32_t>(size)) !=
            static_cast<int32_t>(size) ||
        !ReceiveAll(s, reply, kOpenReplySize) ||
        platform::SocketSend(s, start, static_cast<int32_t>(startSize)) !=
            static_cast<int32_t>(startSize)) {
        platform::SocketClose(s);
        return platform::kInvalidSocket;
    }
    return s;
}

uint32_t Viewers() {
    uint32_t total = 0;
    for (int32_t ch = 0; ch < kChannels; ++ch) {
        uint32_t viewers = 0;
        // A channel whose query fails adds nothing to the total.
        if (Mobile_GetMobileConnect(static_cast<uint32_t>(ch), &viewers) == 0) total += viewers;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("mobilestream-bench-" + std::to_string(platform::MonotonicMs()));
    std::filesystem::create_directories(dir / "SysConfig");
    std::filesystem::current_path(dir);

    // Binding to port 0 lets the system pick a free port; the probe is closed so that the library
    // can listen there.
    const platform::Socket probe = platform::SocketOpenStream();
    platform::SocketBind(probe, Ip("127.0.0.1"), 0);
    const uint16_t port = platform::SocketLocalPort(probe);
    platform::SocketClose(probe);
    std::ofstream(dir / "SysConfig" / "SysSet.ext")
        << "[Transfers Options]\r\nMobileStreamPort=" << port << "\r\n";

    SetChannelCount(kChannels);
    InitMobileDll();
    for (int waited = 0; GetServerState() != 1 && waited < 5000; waited += 10) {
        platform::SleepMs(10);
    }
    if (GetServerState() != 1) {
        std::fprintf(stderr, "the listener does not serve on port %u\n", port);
        return 1;
    }
    std::vector<platform::Socket> phones;
    const uint64_t connecting = platform::MonotonicMs();
    // Sessions go round the channels: with 200, channels 0 to 19 get six each and 20 to 35 get
    // five.
    for (int i = 0; i < sessions; ++i) {
        const platform::Socket phone = Viewer(port, i % kChannels);
        if (phone != platform::kInvalidSocket) phones.push_back(phone);
    }
    // Viewer returns without waiting for an answer to its start request, so the count may lag
    // behind the connections.
    for (int waited = 0; Viewers() < phones.size() && waited < 5000; waited += 10) {
        platform::SleepMs(10);
    }
    const uint32_t watching = Viewers();
    std::printf("%u of %d sessions watching after %llu ms; %d library threads\n", watching,
                sessions, static_cast<unsigned long long>(platform::MonotonicMs() - connecting),
                platform::ActiveThreads());

    const uint64_t begun = platform::MonotonicMs();
    DestroyMobileDll();
    const uint64_t took = platform::MonotonicMs() - begun;
    std::printf("DestroyMobileDll with %u live sessions: %llu ms; library threads left: %d\n",
                watching, static_cast<unsigned long long>(took), platform::ActiveThreads());

    for (const platform::Socket phone : phones) platform::SocketClose(phone);
    // Leaves the scratch directory first, since some systems refuse to remove a process's current
    // directory.
    std::filesystem::current_path(dir.parent_path());
    std::filesystem::remove_all(dir);
    return platform::ActiveThreads() == 0 ? 0 : 1;
}
