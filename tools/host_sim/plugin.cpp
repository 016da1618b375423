// Loading the library at run time, the same way on both systems.
#include "host_sim/plugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <system_error>

namespace {

#ifdef _WIN32
// Both branches define this name and the same four functions, so the code below the switch needs
// no system checks.
constexpr const char* kLibraryName = "mobilestream.dll";

void* Open(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(path.c_str());
    // GetLastError holds the reason only until another system call overwrites it, so it is read
    // right after the failed load.
    if (module == nullptr) *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}
void* Symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void Close(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
std::filesystem::path ProgramFolder(const char* argv0) {
    char buffer[MAX_PATH];
    // A cut-off path comes back with length equal to the buffer size, and a failure gives 0. Both
    // fall back to argv0.
    const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer)) return std::filesystem::path(argv0).parent_path();
    return std::filesystem::path(std::string(buffer, length)).parent_path();
}
#else
constexpr const char* kLibraryName = "libmobilestream.so";

void* Open(const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved symbols fail here, where the caller gets a message, and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from satisfying those of other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) *error = dlerror();
    return handle;
}
void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
void Close(void* handle) { dlclose(handle); }
std::filesystem::path ProgramFolder(const char* argv0) {
    std::error_code failed;
    // The error_code overload reports failure without throwing. The argv0 fallback may be a bare
    // program name, whose parent path is empty, so the candidates then depend on the current
    // directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::filesystem::path(argv0).parent_path() : self.parent_path();
}
#endif

// Proc is deduced from the Plugin field, so the cast follows the header's declaration. The lookup
// compares names alone: field and export must agree on signature and calling convention.
template <typename Proc>
bool Resolve(void* handle, const char* name, Proc* proc, std::string* missing) {
    *proc = reinterpret_cast<Proc>(Symbol(handle, name));
    if (*proc == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
    return *proc != nullptr;
}

}  // namespace

std::string DefaultPluginPath(const char* argv0) {
    const auto folder = ProgramFolder(argv0);
    // For a program in /a/b on Linux this tries /a/b/libmobilestream.so, then
    // /a/libmobilestream.so.
    for (const auto& candidate : {folder / kLibraryName, folder.parent_path() / kLibraryName}) {
        std::error_code failed;
        if (std::filesystem::is_regular_file(candidate, failed)) return candidate.string();
    }
    return kLibraryName;
}

// Overwrites *plugin without closing a handle it may hold, so unload a loaded plugin first.
bool LoadPlugin(const std::string& path, Plugin* plugin, std::string* error) {
    *plugin = Plugin{};
    std::string reason;
    plugin->handle = Open(path, &reason);
    if (plugin->handle == nullptr) {
        *error = "cannot load " + path + ": " + reason;
        return false;
    }
    void* h = plugin->handle;
    std::string missing;
    // The results are ignored because missing gathers the names, so one error lists every absent
    // export: two failures read "InitMobileDll, MobileVerify".
    Resolve(h, "InitMobileDll", &plugin->InitMobileDll, &missing);
    Resolve(h, "DestroyMobileDll", &plugin->DestroyMobileDll, &missing);
    Resolve(h, "MobilePutSubFrame", &plugin->MobilePutSubFrame, &missing);
    Resolve(h, "MobileVerify", &plugin->MobileVerify, &missing);
    Resolve(h, "GetServerState", &plugin->GetServerState, &missing);
    Resolve(h, "GetChannelState", &plugin->GetChannelState, &missing);
    Resolve(h, "SetChannelCount", &plugin->SetChannelCount, &missing);
    Resolve(h, "Mobile_SetIBPSubStreamEx", &plugin->Mobile_SetIBPSubStreamEx, &missing);
    Resolve(h, "Mobile_SetMakeIFrameEx", &plugin->Mobile_SetMakeIFrameEx, &missing);
    Resolve(h, "Mobile_GetMobileConnect", &plugin->Mobile_GetMobileConnect, &missing);
    Resolve(h, "Mobile_SetPCSubStreamConnect", &plugin->Mobile_SetPCSubStreamConnect, &missing);
    Resolve(h, "Mobile_SetLogProc", &plugin->Mobile_SetLogProc, &missing);
    Resolve(h, "Mobile_GetChannelStats", &plugin->Mobile_GetChannelStats, &missing);
    // Optional: a library without relays still serves phones directly.
    plugin->Mobile_SetMobileRelayReq = reinterpret_cast<decltype(plugin->Mobile_SetMobileRelayReq)>(
        Symbol(h, "Mobile_SetMobileRelayReq"));
    if (!missing.empty()) {
        *error = path + " is not the mobilestream library: it lacks " + missing;
        // Unloading also clears the pointers already resolved, so a failed load leaves no callable
        // field behind.
        UnloadPlugin(plugin);
        return false;
    }
    return true;
}

// The function pointers lead into the library and must not be used after this. Resetting the
// handle makes a second call harmless.
void UnloadPlugin(Plugin* plugin) {
    if (plugin->handle != nullptr) Close(plugin->handle);
    *plugin = Plugin{};
}
