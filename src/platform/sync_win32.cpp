/*
 * Implements Event and the waits on Windows over one kernel event per object, created manual- or
 * auto-reset to match. Each wait maps kInfinite to INFINITE and counts only WAIT_OBJECT_0 as
 * success, so a time-out or a failed call both read as not signalled. The kernel object holds all
 * state; signalled_ stays false and consumeLocked reports false here.
 */
#include <windows.h>

#include "platform/sync.h"

namespace korvel {

Event::Event(Reset reset, bool initiallySet)
    : autoReset_(reset == Reset::Auto),
      signalled_(false),
      handle_(CreateEventA(nullptr, reset == Reset::Manual, initiallySet, nullptr)) {}

Event::~Event() {
    if (handle_) CloseHandle(handle_);
}

void Event::set() { SetEvent(handle_); }

void Event::reset() { ResetEvent(handle_); }

bool Event::isSet() const {
    if (autoReset_) {
        // Peeking at an auto-reset event consumes it; put it back.
        if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
        SetEvent(handle_);
        return true;
    }
    return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

bool Event::consumeLocked() { return false; }

bool Event::wait(uint32_t timeoutMs) {
    return WaitForSingleObject(handle_, timeoutMs == kInfinite ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

int waitForEither(Event& a, Event& b, uint32_t timeoutMs) {
    HANDLE handles[2] = {a.handle_, b.handle_};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeoutMs == kInfinite ? INFINITE : timeoutMs);
    // When both are signalled the call reports the lower index, so a wins, and only the reported
    // event is consumed if it is auto-reset.
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_OBJECT_0 + 1) return 1;
    return -1;
}

bool sleepUnless(Event& interrupt, uint32_t ms) {
    // True only when interrupt came; a sleep that runs its full length times out and returns
    // false.
    return WaitForSingleObject(interrupt.handle_, ms == kInfinite ? INFINITE : ms) == WAIT_OBJECT_0;
}

void sleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace korvel
