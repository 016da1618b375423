// Detached, counted threads over pthreads.
#include <pthread.h>

#include <new>

#include "platform/platform.h"
#include "platform/thread_count.h"
#include "platform/thread_fault.h"

namespace platform {

namespace {

// The sanitizers' instrumented frames and shadow bookkeeping take several
// times the stack of the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = size_t{kThreadStackBytes} * 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The test is nested because a preprocessor
// without that feature could not parse it in the same condition.
constexpr size_t kStackBytes = size_t{kThreadStackBytes} * 4;
#else
constexpr size_t kStackBytes = kThreadStackBytes;
#endif
#else
constexpr size_t kStackBytes = kThreadStackBytes;
#endif

struct Launch {
    ThreadProc proc;
    void* arg;
};

// Owns the Launch, and frees it before proc runs, so it is released even if proc ends the thread
// without returning.
void* Trampoline(void* raw) {
    Launch launch = *static_cast<Launch*>(raw);
    delete static_cast<Launch*>(raw);
    launch.proc(launch.arg);
    ThreadLeft();
    return nullptr;
}

}  // namespace

bool StartThread(ThreadProc proc, void* arg) {
    if (ThreadStartRefused()) return false;
    auto* launch = new (std::nothrow) Launch{proc, arg};
    if (launch == nullptr) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackBytes);
    // Counted before the thread exists, because it may reach ThreadLeft before pthread_create
    // returns here; a failed start takes the count back.
    ThreadEntered();
    pthread_t thread;
    const int failed = pthread_create(&thread, &attr, Trampoline, launch);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        ThreadStartUndone();
        // Trampoline never ran, so the Launch still belongs to this function; arg is left to the
        // caller.
        delete launch;
        return false;
    }
    return true;
}

}  // namespace platform
