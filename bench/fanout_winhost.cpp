// The fan-out benchmark's host for mobilestream.dll under Wine: loads the
// DLL as a host does (LoadLibraryA, every export by name), serves 16
// channels through its listener and pushes the pre-encoded frames at 25 fps,
// the channels 2.5 ms apart, stamped as fanout_host stamps them, so that
// the Linux load client counts lost frames and latency the same way. Its
// control port answers the load client with this process's CPU time,
// working set and threads. Ends on "quit" or after --limit seconds.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fanout_frames.h"
#include "host_sim/plugin.h"

namespace {

// The main thread does the setup and then becomes the pacing loop that hands frames to the DLL; a
// detached thread answers the control port. They share only gQuit, which either may set: the loop
// when the limit has passed, the control thread on "quit". The setup order matters: the clock
// frequency before any NowNs, the configuration file and callbacks before InitMobileDll, and the
// ready line only once both the library and the control port are listening. At the end the library
// is shut down before the frame buffers are freed.
struct Options {
    unsigned port = 18850;
    unsigned control = 18851;
    int channels = 16;
    int fps = 25;
    std::string frames;
    std::string library;
    int limit = 300;
    // Added to the stamps: Wine's performance counter runs on
    // CLOCK_MONOTONIC_RAW, the load client's clock is CLOCK_MONOTONIC.
    long long clockOffsetNs = 0;
};

std::atomic<bool> gQuit{false};
// Calls to MobilePutSubFrame that returned a negative value. Such a frame is counted and not tried
// again.
std::atomic<long long> gRefused{0};
// Only reported at the end: a request for a key frame does not change which frame is pushed next.
std::atomic<long long> gKeyRequests{0};
// Zero until main fills it in, and NowNs divides by it.
LARGE_INTEGER gFrequency;

// Splits the counter into whole seconds and a remainder before scaling, since counter times
// 1000000000 would overflow 64 bits after about 15 minutes at 10 MHz. At that rate a count of
// 123456789 gives 12 s and 3456789 ticks, so 12345678900 ns.
long long NowNs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const long long whole = now.QuadPart / gFrequency.QuadPart;
    const long long part = now.QuadPart % gFrequency.QuadPart;
    return whole * 1000000000LL + part * 1000000000LL / gFrequency.QuadPart;
}

void SleepUntilNs(long long due) {
    for (;;) {
        const long long left = due - NowNs();
        if (left <= 0) return;
        // Sleeps whole milliseconds while more than 1.5 ms is left, then only yields with Sleep(0)
        // and reads the clock again. With 3.7 ms left it asks for 3 ms and spends the rest
        // yielding, trading some CPU time for a punctual push.
        Sleep(left > 1500000 ? static_cast<DWORD>(left / 1000000) : 0);
    }
}

int32_t MOBILE_CALL OnMakeIFrame(int32_t, int32_t) {
    gKeyRequests.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t MOBILE_CALL OnSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}

// The paths are relative to the working directory. A directory that already exists makes
// CreateDirectoryA fail, which does no harm here. Binary mode keeps each \r\n as written; text
// mode would turn it into \r\r\n.
void WriteHostConfig(unsigned port) {
    CreateDirectoryA("SysConfig", nullptr);
    CreateDirectoryA("User", nullptr);
    if (FILE* f = std::fopen("SysConfig\\SysSet.ext", "wb")) {
        std::fprintf(f,
                     "[Transfers Options]\r\nMobileStreamPort=%u\r\n[Http Options]\r\n"
                     "WebSitePort=80\r\n",
                     port);
        std::fclose(f);
    }
}

std::string Figures() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // A FILETIME counts units of 100 ns in two 32-bit halves; ten of them make a microsecond, so
    // 25000 units become 2500.
    auto us = [](const FILETIME& t) {
        return ((static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10;
    };
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    int threads = 0;
    // A thread snapshot covers the whole system whatever process id is given, so the loop has to
    // pick out this process's threads by owner.
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        // Thread32First fails unless the structure's size is set beforehand.
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
        }
        CloseHandle(snap);
    }
    char line[160];
    // Kernel and user time are added up since the process started, so a client gets the load of an
    // interval from the difference of two answers. The fds field is a constant 0 here.
    std::snprintf(line, sizeof line, "cpu_us=%lld rss_kb=%lld threads=%d fds=0\n",
                  us(kernel) + us(user), static_cast<long long>(memory.WorkingSetSize / 1024),
                  threads);
    return line;
}

// One client at a time on 127.0.0.1; "quit" ends the run.
bool ServeControl(unsigned port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 4) != 0) {
        return false;
    }
    // The listening socket is captured by value because the thread outlives this function. The
    // caller learns only whether listening began.
    std::thread([s] {
        while (!gQuit.load()) {
            const SOCKET c = accept(s, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            char buf[64];
            int n;
            // One byte is kept back for the terminator that strstr needs. A result of 0 (the
            // client closed) or below (an error) ends this client, and the thread returns to
            // accept.
            while ((n = recv(c, buf, sizeof buf - 1, 0)) > 0) {
                buf[n] = 0;
                if (std::strstr(buf, "quit") != nullptr) {
                    gQuit.store(true);
                    break;
                }
                // Whatever arrives without "quit" in it is taken as a request for the figures.
                const std::string line = Figures();
                if (send(c, line.data(), static_cast<int>(line.size()), 0) < 0) break;
            }
            closesocket(c);
        }
    }).detach();
    return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            o->port = static_cast<unsigned>(std::stoi(v));
        else if (k == "--control")
            o->control = static_cast<unsigned>(std::stoi(v));
        else if (k == "--channels")
            o->channels = std::stoi(v);
        else if (k == "--fps")
            o->fps = std::stoi(v);
        else if (k == "--frames")
            o->frames = v;
        else if (k == "--library")
            o->library = v;
        else if (k == "--limit")
            o->limit = std::stoi(v);
        else if (k == "--clock-offset-ns")
            o->clockOffsetNs = std::stoll(v);
        else
            return false;
    }
    // An even argc means an option without its value, which the loop above does not read. The
    // lower bounds on fps and channels keep the period and stagger divisions in main valid.
    return (argc % 2) == 1 && !o->frames.empty() && o->channels >= 1 && o->channels <= 36 &&
           o->fps >= 1 && o->fps <= 100 && o->limit >= 1 && o->limit <= 3600;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: fanout_winhost --frames FILE [--port P] [--control P] [--channels N]\n"
                     "  [--fps N] [--library DLL] [--limit SECONDS] [--clock-offset-ns NS]\n");
        return 2;
    }
    QueryPerformanceFrequency(&gFrequency);
    std::vector<fanout::Frame> frames;
    if (!fanout::LoadFrames(o.frames.c_str(), &frames)) {
        std::fprintf(stderr, "cannot read frames from %s\n", o.frames.c_str());
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    Plugin plugin;
    std::string error;
    // Without --library the path is worked out from this program's own path.
    if (!LoadPlugin(o.library.empty() ? DefaultPluginPath(argv[0]) : o.library, &plugin, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Written before InitMobileDll so that the configured port is in place when the library
    // starts.
    WriteHostConfig(o.port);
    plugin.Mobile_SetMakeIFrameEx(OnMakeIFrame);
    plugin.Mobile_SetIBPSubStreamEx(OnSubStream);
    plugin.SetChannelCount(o.channels);
    if (plugin.InitMobileDll() != 0) {
        std::fprintf(stderr, "InitMobileDll failed\n");
        return 1;
    }
    // Waits up to 300 times 10 ms, about 3 s, for the library to report state 1. The state is read
    // again afterwards because the loop also ends when the tries run out.
    for (int i = 0; i < 300 && plugin.GetServerState() != 1; ++i) Sleep(10);
    if (plugin.GetServerState() != 1) {
        std::fprintf(stderr, "the library does not serve on port %u\n", o.port);
        return 1;
    }
    if (!ServeControl(o.control)) {
        std::fprintf(stderr, "control port %u: cannot listen\n", o.control);
        return 1;
    }
    // Where the DLL was loaded, so that a profile of this process can name
    // the DLL's functions from its symbol table.
    std::printf("ready port=%u frame_bytes=%zu module_base=0x%lx\n", o.port,
                fanout::LargestFrame(frames),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(plugin.handle)));
    std::fflush(stdout);

    const size_t room = (fanout::LargestFrame(frames) + 63) / 64 * 64;
    std::vector<uint8_t*> buffers(o.channels);
    // One buffer per channel, reused for each of its frames and overwritten about one period
    // later. Memory from _aligned_malloc must go back through _aligned_free.
    for (auto& b : buffers) b = static_cast<uint8_t*>(_aligned_malloc(room, 64));
    const long long period = 1000000000LL / o.fps;
    const long long stagger = period / o.channels;
    const long long start = NowNs() + period;
    const long long end = start + static_cast<long long>(o.limit) * 1000000000LL;
    for (uint32_t index = 0; !gQuit.load(); ++index) {
        for (int c = 0; c < o.channels && !gQuit.load(); ++c) {
            // Measured from start, so delays do not add up. At 50 fps and 4 channels the period is
            // 20 ms and the stagger 5 ms, so frame 3 of channel 2 is due 70 ms after start.
            const long long due = start + index * period + c * stagger;
            if (due > end) {
                gQuit.store(true);
                break;
            }
            SleepUntilNs(due);
            // The frames repeat from the first when the list runs out, while index goes on
            // counting, so stamps in later rounds still differ.
            const fanout::Frame& frame = frames[index % frames.size()];
            const uint32_t length = static_cast<uint32_t>(frame.data.size());
            std::memcpy(buffers[c], frame.data.data(), length);
            // Stamped after the copy, which would otherwise overwrite it, and as late as possible,
            // so that the copy does not count as latency.
            fanout::Stamp(buffers[c], index, static_cast<uint32_t>(c), NowNs() + o.clockOffsetNs);
            if (plugin.MobilePutSubFrame(c, buffers[c], length,
                                         frame.key ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA) < 0) {
                gRefused.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // Taken after the last push, so destroy_ms covers only the library's shutdown.
    const long long t0 = NowNs();
    plugin.DestroyMobileDll();
    std::fprintf(stderr, "host: refused=%lld key_requests=%lld destroy_ms=%.1f\n", gRefused.load(),
                 gKeyRequests.load(), static_cast<double>(NowNs() - t0) / 1e6);
    for (auto& b : buffers) _aligned_free(b);
    std::fflush(stderr);
    // The control thread may still wait in accept.
    ExitProcess(0);
}
