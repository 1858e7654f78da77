#include <pthread.h>

#include "platform/thread.h"

namespace korvel {

struct Thread::Native {
    pthread_t handle{};
};

Thread::Thread() : native_(std::make_unique<Native>()) {}

Thread::~Thread() {
    if (started_ && !reclaimed_) {
        ended_.wait(kInfinite);
        pthread_join(native_->handle, nullptr);
    }
}

void Thread::run(Thread* self) {
    const int32_t code = self->body_();
    self->exitCode_.store(code);
    self->running_.store(false);
    self->ended_.set();
}

bool Thread::start(Body body, Priority /*priority: needs privileges on Linux; left normal*/) {
    if (started_) return false;
    body_ = std::move(body);
    running_.store(true);
    auto entry = [](void* arg) -> void* {
        Thread::run(static_cast<Thread*>(arg));
        return nullptr;
    };
    if (pthread_create(&native_->handle, nullptr, entry, this) != 0) {
        running_.store(false);
        return false;
    }
    started_ = true;
    return true;
}

bool Thread::join(uint32_t timeoutMs) {
    if (!started_ || reclaimed_) return true;
    if (!ended_.wait(timeoutMs)) return false;
    pthread_join(native_->handle, nullptr);
    reclaimed_ = true;
    return true;
}

void Thread::forceEnd(int32_t exitCode) {
    if (!started_ || reclaimed_) return;
    // POSIX has no safe way to stop a thread from outside (cancellation
    // unwinds through noexcept frames and aborts the process). The stuck
    // thread is detached and left to end with the process.
    pthread_detach(native_->handle);
    reclaimed_ = true;
    running_.store(false);
    exitCode_.store(exitCode);
}

bool Thread::isCurrent() const {
    return started_ && !reclaimed_ && pthread_equal(pthread_self(), native_->handle);
}

}  // namespace korvel
