// Clang's thread-safety attributes behind short macros; empty on other
// compilers. The Clang build with -Wthread-safety checks every lock contract
// written with them.
#pragma once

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
