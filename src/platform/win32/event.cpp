// Auto-reset events, a Win32 event handle kept in Event's storage.
#include <cstring>

#include "platform/win32/native.h"

namespace platform {

// The handle is copied bytewise to and from opaque, so smaller storage would be overrun.
static_assert(sizeof(HANDLE) <= sizeof(Event::opaque), "a handle fits an Event");

namespace {

HANDLE Native(const Event* event) {
    HANDLE handle;
    std::memcpy(&handle, event->opaque, sizeof(handle));
    return handle;
}

}  // namespace

void EventInit(Event* event) {
    // Auto-reset and initially unsignalled; a failed creation stores null, which EventDelete
    // skips.
    const HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::memcpy(event->opaque, &handle, sizeof(handle));
}

void EventDelete(Event* event) {
    const HANDLE handle = Native(event);
    if (handle != nullptr) CloseHandle(handle);
}

// Sets do not add up: two before any wait let only one wait through.
void EventSet(Event* event) { SetEvent(Native(event)); }

bool EventWait(Event* event, uint32_t timeoutMs) {
    // Success consumes the signal; a time-out and a failed wait both give false. 0xFFFFFFFF is
    // INFINITE, so it never times out.
    return WaitForSingleObject(Native(event), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace platform
