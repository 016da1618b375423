// Detached, counted threads over the C runtime's _beginthreadex. Each thread
// holds a reference to the module that holds this code, taken before it
// starts: the host may unload the library as soon as DestroyMobileDll has
// seen the count reach 0, and the thread's last instructions after that are
// FreeLibraryAndExitThread's, never ours.
#include <process.h>

#include <new>

#include "platform/thread_count.h"
#include "platform/thread_fault.h"
#include "platform/win32/native.h"

namespace platform {

namespace {

struct Launch {
    ThreadProc proc;
    void* arg;
    HMODULE module;
};

// Ends through ExitThread, not by returning to _beginthreadex's frame:
// msvcrt.dll frees the thread's runtime data when the thread detaches.
unsigned __stdcall Trampoline(void* raw) {
    Launch launch = *static_cast<Launch*>(raw);
    delete static_cast<Launch*>(raw);
    launch.proc(launch.arg);
    ThreadLeft();
    FreeLibraryAndExitThread(launch.module, 0);
}

// A counted reference to the module (DLL or program) that this code is in.
HMODULE ReferenceOwnModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&Trampoline), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

bool StartThread(ThreadProc proc, void* arg) {
    if (ThreadStartRefused()) return false;
    const HMODULE module = ReferenceOwnModule();
    if (module == nullptr) return false;
    auto* launch = new (std::nothrow) Launch{proc, arg, module};
    if (launch == nullptr) {
        FreeLibrary(module);
        return false;
    }
    ThreadEntered();
    const uintptr_t thread = _beginthreadex(nullptr, kThreadStackBytes, Trampoline, launch,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        ThreadStartUndone();
        delete launch;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

}  // namespace platform
