// A thread object with a bounded join and a last-resort forced end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"

namespace korvel {

class Thread {
public:
    enum class Priority { Normal, AboveNormal };
    using Body = std::function<int32_t()>;

    Thread();
    ~Thread();  // joins without limit if still running; call join/forceEnd first
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts body on a new thread. False when the platform refused.
    bool start(Body body, Priority priority = Priority::Normal);
    bool started() const { return started_; }
    // True while the body runs.
    bool running() const { return running_.load(); }
    // Waits up to timeoutMs for the body to return; true when it has ended
    // and the thread is reclaimed.
    bool join(uint32_t timeoutMs);
    // Ends a thread that did not finish in time. The platform stops it where
    // it is; its locks and resources are not released. Last resort only.
    void forceEnd(int32_t exitCode);
    // The body's return value, or the forced exit code.
    int32_t exitCode() const { return exitCode_.load(); }
    // True when called on this thread.
    bool isCurrent() const;

private:
    struct Native;
    static void run(Thread* self);

    std::unique_ptr<Native> native_;
    Body body_;
    Event ended_{Event::Reset::Manual, false};
    std::atomic<bool> running_{false};
    std::atomic<int32_t> exitCode_{0};
    bool started_ = false;
    bool reclaimed_ = false;
};

}  // namespace korvel
