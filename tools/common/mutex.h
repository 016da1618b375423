// The tools' mutex, its scoped lock and its condition variable, annotated
// with Clang's thread-safety attributes so that the Clang build
// (-Wthread-safety) checks every GUARDED_BY and REQUIRES written with them.
// The macros are the library's own (src/platform/thread_annotations.h),
// spelled the same so that a file may see both; the tools include nothing
// of src/platform. Empty on other compilers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MS_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MS_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MS_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MS_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) MS_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) MS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MS_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MS_THREAD_ATTRIBUTE(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds the mutex from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// A wait releases the mutex and holds it again when it returns. The caller
// tests its condition in a loop of its own, where the analysis sees the
// lock held (a predicate handed in would be checked as a function that
// holds nothing).
class CondVar {
public:
    // False once the time is up; true when notified (or woken spuriously).
    bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point until) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        const bool notified = condition_.wait_until(held, until) == std::cv_status::no_timeout;
        held.release();
        return notified;
    }
    void NotifyOne() { condition_.notify_one(); }
    void NotifyAll() { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};
