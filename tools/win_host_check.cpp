// Loads mobilestream.dll as a Windows host does (LoadLibraryA, then every
// export by its plain name through stdcall pointers) and checks the answers
// of a library that is started but not yet serving. Exits non-zero on the
// first mismatch.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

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

int32_t __stdcall MakeIFrame(int32_t, int32_t) { return 0; }
int32_t __stdcall IBPSubStream(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                               int32_t) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "mobilestream.dll";
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fprintf(stderr, "FAILED: WSAStartup\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(path);
    if (dll == nullptr) {
        std::fprintf(stderr, "FAILED: LoadLibraryA(%s): error %lu\n", path, GetLastError());
        return 2;
    }

    using Void = int32_t(__stdcall*)();
    using ByChannel = int32_t(__stdcall*)(int32_t);
    using MobileConnect = int32_t(__stdcall*)(uint32_t, uint32_t*);
    using PCSubStream = int32_t(__stdcall*)(uint32_t, int32_t);
    using SetIBP = void(__stdcall*)(IBPSubStreamProc);
    using SetMakeIFrame = void(__stdcall*)(MakeIFrameProc);

    auto init = Export<Void>(dll, "InitMobileDll");
    auto destroy = Export<Void>(dll, "DestroyMobileDll");
    auto serverState = Export<Void>(dll, "GetServerState");
    auto channelState = Export<ByChannel>(dll, "GetChannelState");
    auto channelCount = Export<ByChannel>(dll, "SetChannelCount");
    auto mobileConnect = Export<MobileConnect>(dll, "Mobile_GetMobileConnect");
    auto pcSubStream = Export<PCSubStream>(dll, "Mobile_SetPCSubStreamConnect");
    auto setIbp = Export<SetIBP>(dll, "Mobile_SetIBPSubStreamEx");
    auto setMakeIFrame = Export<SetMakeIFrame>(dll, "Mobile_SetMakeIFrameEx");
    Expect(GetProcAddress(dll, "_InitMobileDll@0") == nullptr &&
               GetProcAddress(dll, "InitMobileDll@0") == nullptr,
           "exports carry no stdcall decoration");

    // The host's order: procedures and channel count first, then the start.
    setMakeIFrame(MakeIFrame);
    setIbp(IBPSubStream);
    Expect(channelCount(4) == 0, "SetChannelCount(4) == 0");
    Expect(pcSubStream(0, 1) == 0, "Mobile_SetPCSubStreamConnect(0, 1) == 0");
    Expect(init() == 0, "InitMobileDll() == 0");
    Expect(serverState() == 0, "GetServerState() == 0 before the listener serves");
    for (int32_t channel : {-1, 0, 3, 63, 64}) {
        Expect(channelState(channel) == 0, "GetChannelState == 0 while nobody watches");
    }
    for (uint32_t channel : {0u, 35u, 36u}) {
        uint32_t viewers = 77;
        Expect(mobileConnect(channel, &viewers) == -1 && viewers == 0,
               "Mobile_GetMobileConnect == -1 with 0 viewers while not serving");
    }
    Expect(pcSubStream(40, 1) == 0, "Mobile_SetPCSubStreamConnect(40, 1) == 0");
    setMakeIFrame(nullptr);
    setIbp(nullptr);
    Expect(destroy() == 0, "DestroyMobileDll() == 0");
    Expect(serverState() == 0, "GetServerState() == 0 after DestroyMobileDll");

    // A host may start the library again after stopping it.
    Expect(init() == 0, "InitMobileDll() == 0 after DestroyMobileDll");
    Expect(destroy() == 0, "second DestroyMobileDll() == 0");

    Expect(FreeLibrary(dll) != FALSE, "FreeLibrary");
    WSACleanup();
    if (failures == 0) std::printf("mobilestream.dll: all host checks passed\n");
    return failures == 0 ? 0 : 1;
}
