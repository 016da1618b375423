// Critical sections, kept in place in Lock's storage.
#include <new>

#include "platform/win32/native.h"

namespace platform {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock::opaque), "critical section fits a Lock");
static_assert(alignof(CRITICAL_SECTION) <= alignof(Lock), "critical section alignment");

static CRITICAL_SECTION* Native(Lock* lock) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(lock->opaque));
}

void LockInit(Lock* lock) { InitializeCriticalSection(new (lock->opaque) CRITICAL_SECTION); }
void LockDelete(Lock* lock) { DeleteCriticalSection(Native(lock)); }
// The primitives themselves are what the analysis trusts.
void LockEnter(Lock* lock) NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(Native(lock)); }
void LockLeave(Lock* lock) NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(Native(lock)); }

}  // namespace platform
