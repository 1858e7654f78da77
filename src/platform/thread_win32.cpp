/*
 * Runs a Thread body on a runtime thread made by _beginthreadex. run stores the body's result and
 * then sets ended_; join waits on that event and then on the handle before closing it. forceEnd
 * terminates a thread still running and closes the handle. reclaimed_ marks the handle as closed,
 * so later joins, forceEnd calls and the destructor leave it alone.
 */
#include <windows.h>
#include <process.h>

#include "platform/thread.h"

namespace korvel {

struct Thread::Native {
    HANDLE handle = nullptr;
    unsigned id = 0;
};

Thread::Thread() : native_(std::make_unique<Native>()) {}

Thread::~Thread() {
    if (started_ && !reclaimed_) {
        WaitForSingleObject(native_->handle, INFINITE);
        CloseHandle(native_->handle);
    }
}

void Thread::run(Thread* self) {
    const int32_t code = self->body_();
    self->exitCode_.store(code);
    self->running_.store(false);
    self->ended_.set();
}

bool Thread::start(Body body, Priority priority) {
    if (started_) return false;
    body_ = std::move(body);
    running_.store(true);
    auto entry = [](void* arg) -> unsigned {
        Thread::run(static_cast<Thread*>(arg));
        return 0;
    };
    // Created suspended so the priority is set before the body runs; native_->id is filled here
    // for isCurrent.
    const uintptr_t h = _beginthreadex(nullptr, 0, entry, this, CREATE_SUSPENDED, &native_->id);
    if (h == 0) {
        running_.store(false);
        return false;
    }
    native_->handle = reinterpret_cast<HANDLE>(h);
    if (priority == Priority::AboveNormal) SetThreadPriority(native_->handle, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(native_->handle);
    started_ = true;
    return true;
}

bool Thread::join(uint32_t timeoutMs) {
    if (!started_ || reclaimed_) return true;
    if (!ended_.wait(timeoutMs)) return false;
    // ended_ is set while run is still returning, so this wait covers the rest of the thread's
    // exit.
    WaitForSingleObject(native_->handle, INFINITE);
    CloseHandle(native_->handle);
    reclaimed_ = true;
    return true;
}

void Thread::forceEnd(int32_t exitCode) {
    if (!started_ || reclaimed_) return;
    // A zero-time check first: a thread that has already exited is only closed, not terminated,
    // and the wait after termination is held to 1000 ms.
    if (WaitForSingleObject(native_->handle, 0) != WAIT_OBJECT_0) {
        TerminateThread(native_->handle, static_cast<DWORD>(exitCode));
        WaitForSingleObject(native_->handle, 1000);
    }
    CloseHandle(native_->handle);
    reclaimed_ = true;
    running_.store(false);
    exitCode_.store(exitCode);
}

bool Thread::isCurrent() const {
    return started_ && !reclaimed_ && GetCurrentThreadId() == native_->id;
}

}  // namespace korvel
