// Detached, counted threads over the C runtime's _beginthread.
#include <process.h>

#include <new>

#include "platform/thread_count.h"
#include "platform/win32/native.h"

namespace platform {

namespace {

struct Launch {
    ThreadProc proc;
    void* arg;
};

// Returning from here ends the thread through the runtime's _endthread.
void __cdecl Trampoline(void* raw) {
    Launch launch = *static_cast<Launch*>(raw);
    delete static_cast<Launch*>(raw);
    launch.proc(launch.arg);
    ThreadLeft();
}

}  // namespace

bool StartThread(ThreadProc proc, void* arg) {
    auto* launch = new (std::nothrow) Launch{proc, arg};
    if (launch == nullptr) return false;
    ThreadEntered();
    if (_beginthread(Trampoline, 0, launch) == static_cast<uintptr_t>(-1)) {
        ThreadLeft();
        delete launch;
        return false;
    }
    return true;
}

}  // namespace platform
