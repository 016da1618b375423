// Loads mobilestream.dll as a Windows host does (LoadLibraryA, then every
// export by its plain name through stdcall pointers) and checks the answers
// of a library that is started but not serving, its log lines and channel
// counters; then serves a phone that never speaks, stops, and unloads the
// DLL at once, as a host does, leaving no system object behind. Exits
// non-zero on the first mismatch.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/free_port.h"
#include "mobilestream.h"

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

template <typename Proc>
Proc Export(HMODULE dll, const char* name) {
    Proc proc = reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (proc == nullptr) {
        std::fprintf(stderr, "FAILED: no export %s\n", name);
        std::exit(2);
    }
    return proc;
}

// The host's configuration file in a scratch directory of this run.
void WriteConfig(unsigned port) {
    CreateDirectoryA("SysConfig", nullptr);
    FILE* file = std::fopen("SysConfig\\SysSet.ext", "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "FAILED: cannot write SysSet.ext\n");
        std::exit(2);
    }
    std::fprintf(file, "[Transfers Options]\r\nMobileStreamPort=%u\r\n", port);
    std::fclose(file);
}

// The log procedure's lines, and whether one came on the thread that calls
// the exports.
CRITICAL_SECTION logLock;
std::string logText;
bool logOnHostThread = false;
DWORD hostThread = 0;

void __stdcall OnLog(int32_t level, const char* line) {
    EnterCriticalSection(&logLock);
    logText += std::to_string(level) + " " + line + "\n";
    if (GetCurrentThreadId() == hostThread) logOnHostThread = true;
    LeaveCriticalSection(&logLock);
}

bool Logged(const std::string& fragment) {
    EnterCriticalSection(&logLock);
    const bool found = logText.find(fragment) != std::string::npos;
    LeaveCriticalSection(&logLock);
    return found;
}

bool AwaitLine(const std::string& fragment) {
    for (int waited = 0; !Logged(fragment) && waited < 5000; waited += 10) Sleep(10);
    return Logged(fragment);
}

int32_t __stdcall MakeIFrame(int32_t, int32_t) { return 0; }
int32_t __stdcall IBPSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                               int32_t) {
    return 0;
}

using Void = int32_t(__stdcall*)();
using ByChannel = int32_t(__stdcall*)(int32_t);
using MobileConnect = int32_t(__stdcall*)(uint32_t, uint32_t*);
using PCSubStream = int32_t(__stdcall*)(uint32_t, int32_t);
using SetIBP = void(__stdcall*)(IBPSubStreamProc);
using SetMakeIFrame = void(__stdcall*)(MakeIFrameProc);
using SetLog = void(__stdcall*)(MobileLogProc, int32_t);
using ChannelStats = int32_t(__stdcall*)(int32_t, MobileChannelStats*, uint32_t);

// The exports this host calls, found by their plain names.
struct Exports {
    Void init, destroy, serverState;
    ByChannel channelState, channelCount;
    MobileConnect mobileConnect;
    PCSubStream pcSubStream;
    SetIBP setIbp;
    SetMakeIFrame setMakeIFrame;
    SetLog setLog;
    ChannelStats channelStats;
};

Exports FindExports(HMODULE dll) {
    Exports e;
    e.init = Export<Void>(dll, "InitMobileDll");
    e.destroy = Export<Void>(dll, "DestroyMobileDll");
    e.serverState = Export<Void>(dll, "GetServerState");
    e.channelState = Export<ByChannel>(dll, "GetChannelState");
    e.channelCount = Export<ByChannel>(dll, "SetChannelCount");
    e.mobileConnect = Export<MobileConnect>(dll, "Mobile_GetMobileConnect");
    e.pcSubStream = Export<PCSubStream>(dll, "Mobile_SetPCSubStreamConnect");
    e.setIbp = Export<SetIBP>(dll, "Mobile_SetIBPSubStreamEx");
    e.setMakeIFrame = Export<SetMakeIFrame>(dll, "Mobile_SetMakeIFrameEx");
    e.setLog = Export<SetLog>(dll, "Mobile_SetLogProc");
    e.channelStats = Export<ChannelStats>(dll, "Mobile_GetChannelStats");
    Expect(GetProcAddress(dll, "_InitMobileDll@0") == nullptr &&
               GetProcAddress(dll, "InitMobileDll@0") == nullptr,
           "exports carry no stdcall decoration");
    return e;
}

// A scratch directory of this run becomes the current one; its path in
// scratch.
void EnterScratch(char (&scratch)[MAX_PATH]) {
    GetTempPathA(MAX_PATH, scratch);
    std::snprintf(scratch + std::strlen(scratch), MAX_PATH - std::strlen(scratch),
                  "mobilestream-host-%lu", GetCurrentProcessId());
    CreateDirectoryA(scratch, nullptr);
    SetCurrentDirectoryA(scratch);
}

void LeaveScratch(const char* scratch) {
    DeleteFileA("SysConfig\\SysSet.ext");
    RemoveDirectoryA("SysConfig");
    SetCurrentDirectoryA("..");
    RemoveDirectoryA(scratch);
}

// The counters of a channel nobody watches: all of them, or no more than the
// caller's size; a channel without a table entry and a null struct refused.
void CheckChannelStats(const Exports& e) {
    MobileChannelStats stats;
    std::memset(&stats, 0xAB, sizeof(stats));
    Expect(e.channelStats(3, &stats, sizeof(stats)) == 0 && stats.size == sizeof(stats) &&
               stats.viewersLocal == 0 && stats.viewersRemote == 0 && stats.level == -1 &&
               stats.framesSent == 0 && stats.keyFrameRequests == 0,
           "Mobile_GetChannelStats fills the whole struct: nobody watches");
    std::memset(&stats, 0xAB, sizeof(stats));
    Expect(e.channelStats(0, &stats, 8) == 0 && stats.size == 8 &&
               stats.viewersRemote == 0xABABABABu,
           "Mobile_GetChannelStats fills no more than the caller's size");
    Expect(e.channelStats(36, &stats, sizeof(stats)) == -1 &&
               e.channelStats(0, nullptr, sizeof(stats)) == -1,
           "Mobile_GetChannelStats refuses channel 36 and a null struct");
}

// A library started on a port it cannot listen on answers as started but
// not serving, and starts again after a stop.
void CheckStartedNotServing(const Exports& e) {
    // Port 65536 has no low 16 bits: the listener gives up, and the library
    // stays started but not serving.
    WriteConfig(65536);
    // The host's order: procedures and channel count first, then the start.
    e.setLog(OnLog, MOBILE_LOG_DEBUG);
    e.setMakeIFrame(MakeIFrame);
    e.setIbp(IBPSubStream);
    Expect(e.channelCount(4) == 0, "SetChannelCount(4) == 0");
    Expect(e.pcSubStream(0, 1) == 0, "Mobile_SetPCSubStreamConnect(0, 1) == 0");
    Expect(e.init() == 0, "InitMobileDll() == 0");
    Expect(e.serverState() == 0, "GetServerState() == 0 before the listener serves");
    for (int32_t channel : {-1, 0, 3, 63, 64}) {
        Expect(e.channelState(channel) == 0, "GetChannelState == 0 while nobody watches");
    }
    for (uint32_t channel : {0u, 35u, 36u}) {
        uint32_t viewers = 77;
        Expect(e.mobileConnect(channel, &viewers) == -1 && viewers == 0,
               "Mobile_GetMobileConnect == -1 with 0 viewers while not serving");
    }
    Expect(e.pcSubStream(40, 1) == 0, "Mobile_SetPCSubStreamConnect(40, 1) == 0");
    CheckChannelStats(e);
    Expect(AwaitLine("listener: MobileStreamPort 65536 names no port"),
           "the log says why the listener does not serve");
    e.setMakeIFrame(nullptr);
    e.setIbp(nullptr);
    Expect(e.destroy() == 0, "DestroyMobileDll() == 0");
    Expect(e.serverState() == 0, "GetServerState() == 0 after DestroyMobileDll");
    Expect(Logged("3 DestroyMobileDll: stopped, drain took "),
           "DestroyMobileDll's last line is delivered before it returns");

    // A host may start the library again after stopping it.
    Expect(e.init() == 0, "InitMobileDll() == 0 after DestroyMobileDll");
    Expect(e.destroy() == 0, "second DestroyMobileDll() == 0");
}

// Serving: a phone connects and never sends its opening request. The host
// unloads the DLL right after DestroyMobileDll; no thread of the library may
// run its code after that.
void CheckServingThenUnload(const Exports& e, HMODULE dll, const char* full) {
    const unsigned port = FreeServerPort();
    WriteConfig(port);
    Expect(e.init() == 0, "InitMobileDll() == 0 on a free port");
    for (int waited = 0; e.serverState() != 1 && waited < 5000; waited += 10) Sleep(10);
    Expect(e.serverState() == 1, "GetServerState() == 1 once the listener serves");
    Expect(AwaitLine("listener: serving on port " + std::to_string(port)),
           "the log names the port served");
    SOCKET phone = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<u_short>(port));
    Expect(connect(phone, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0,
           "a phone connects");
    Sleep(200);
    const DWORD begun = GetTickCount();
    Expect(e.destroy() == 0, "DestroyMobileDll() == 0 with a silent phone");
    Expect(GetTickCount() - begun < 4000, "DestroyMobileDll returns promptly");
    Expect(!logOnHostThread, "no log line came on the host's own thread");
    e.setLog(nullptr, MOBILE_LOG_OFF);

    Expect(FreeLibrary(dll) != FALSE, "FreeLibrary");
    // The threads' own references go with their last instruction.
    for (int waited = 0; GetModuleHandleA(full) != nullptr && waited < 3000; waited += 10) {
        Sleep(10);
    }
    Expect(GetModuleHandleA(full) == nullptr, "the DLL is unloaded");
    Sleep(200);
    closesocket(phone);
}

// The process's open handles, counted by probing the low handle values:
// Wine answers GetProcessHandleCount with 0.
DWORD HandleCount() {
    DWORD handles = 0;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++handles;
    }
    return handles;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "mobilestream.dll";
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "FAILED: WSAStartup\n");
        return 2;
    }
    char full[MAX_PATH];
    if (GetFullPathNameA(path, MAX_PATH, full, nullptr) == 0) return 2;
    char scratch[MAX_PATH];
    EnterScratch(scratch);
    const DWORD handlesBefore = HandleCount();
    HMODULE dll = LoadLibraryA(full);
    if (dll == nullptr) {
        std::fprintf(stderr, "FAILED: LoadLibraryA(%s): error %lu\n", full, GetLastError());
        return 2;
    }
    InitializeCriticalSection(&logLock);
    hostThread = GetCurrentThreadId();
    const Exports exports = FindExports(dll);
    CheckStartedNotServing(exports);
    CheckServingThenUnload(exports, dll, full);
    // Each channel's lane has an event; the sockets interface keeps a few
    // handles of its own once used.
    const DWORD handlesAfter = HandleCount();
    std::printf("handles before the load %lu, after the unload %lu\n", handlesBefore, handlesAfter);
    Expect(handlesAfter < handlesBefore + 16, "the unloaded DLL left no system objects behind");
    LeaveScratch(scratch);
    WSACleanup();
    if (failures == 0) std::printf("mobilestream.dll: all host checks passed\n");
    return failures == 0 ? 0 : 1;
}
