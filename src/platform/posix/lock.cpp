// Critical sections as recursive pthread mutexes, kept in Lock's storage.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::opaque), "mutex fits a Lock");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "mutex alignment");

static pthread_mutex_t* Native(Lock* lock) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(lock->opaque));
}

void LockInit(Lock* lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (lock->opaque) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

void LockDelete(Lock* lock) { pthread_mutex_destroy(Native(lock)); }
// The primitives themselves are what the analysis trusts.
void LockEnter(Lock* lock) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(Native(lock)); }
void LockLeave(Lock* lock) NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(Native(lock)); }

}  // namespace platform
