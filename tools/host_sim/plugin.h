// The library as a host sees it: a plug-in loaded at run time (dlopen on
// Linux, LoadLibraryA on Windows), every export resolved by its plain name.
// Nothing links against the library, so a missing or broken one is a clear
// message instead of a loader failure.
#pragma once

#include <string>

#include "mobilestream.h"

struct Plugin {
    void* handle = nullptr;
    int32_t(MOBILE_CALL* InitMobileDll)() = nullptr;
    int32_t(MOBILE_CALL* DestroyMobileDll)() = nullptr;
    int32_t(MOBILE_CALL* MobilePutSubFrame)(int32_t, const uint8_t*, uint32_t, int32_t) = nullptr;
    int32_t(MOBILE_CALL* MobileVerify)(const char*, int32_t, const char*, int32_t) = nullptr;
    int32_t(MOBILE_CALL* GetServerState)() = nullptr;
    int32_t(MOBILE_CALL* GetChannelState)(int32_t) = nullptr;
    int32_t(MOBILE_CALL* SetChannelCount)(int32_t) = nullptr;
    void(MOBILE_CALL* Mobile_SetIBPSubStreamEx)(IBPSubStreamProc) = nullptr;
    void(MOBILE_CALL* Mobile_SetMakeIFrameEx)(MakeIFrameProc) = nullptr;
    int32_t(MOBILE_CALL* Mobile_SetMobileRelayReq)(const RelayRequest*) = nullptr;
    int32_t(MOBILE_CALL* Mobile_GetMobileConnect)(uint32_t, uint32_t*) = nullptr;
    int32_t(MOBILE_CALL* Mobile_SetPCSubStreamConnect)(uint32_t, int32_t) = nullptr;
    void(MOBILE_CALL* Mobile_SetLogProc)(MobileLogProc, int32_t) = nullptr;
    int32_t(MOBILE_CALL* Mobile_GetChannelStats)(int32_t, MobileChannelStats*, uint32_t) = nullptr;
};

// The library's file name beside this program or one folder up (where the
// build puts it), else the bare name for the system's search.
std::string DefaultPluginPath(const char* argv0);

// Loads the library and resolves its exports (Mobile_SetMobileRelayReq may
// be missing: null); on failure unloads it
// again and says why in *error.
bool LoadPlugin(const std::string& path, Plugin* plugin, std::string* error);
void UnloadPlugin(Plugin* plugin);
