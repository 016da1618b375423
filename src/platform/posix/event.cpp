// Auto-reset events over a mutex and a condition on the monotonic clock,
// kept in Event's storage.
#include <pthread.h>
#include <time.h>

#include <new>

#include "platform/platform.h"

namespace platform {

namespace {

struct NativeEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool set;
};

static_assert(sizeof(NativeEvent) <= sizeof(Event::opaque), "the event fits an Event");
static_assert(alignof(NativeEvent) <= alignof(Event), "event alignment");

NativeEvent* Native(Event* event) {
    return std::launder(reinterpret_cast<NativeEvent*>(event->opaque));
}

}  // namespace

void EventInit(Event* event) {
    NativeEvent* e = new (event->opaque) NativeEvent;
    pthread_mutex_init(&e->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    e->set = false;
}

void EventDelete(Event* event) {
    NativeEvent* e = Native(event);
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
}

void EventSet(Event* event) {
    NativeEvent* e = Native(event);
    pthread_mutex_lock(&e->mutex);
    e->set = true;
    pthread_mutex_unlock(&e->mutex);
    pthread_cond_signal(&e->cond);
}

bool EventWait(Event* event, uint32_t timeoutMs) {
    NativeEvent* e = Native(event);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&e->mutex);
    while (!e->set) {
        if (pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) != 0 && !e->set) break;
    }
    const bool taken = e->set;
    e->set = false;
    pthread_mutex_unlock(&e->mutex);
    return taken;
}

}  // namespace platform
