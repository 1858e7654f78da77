// Waitable events and locks for the core, in place of the Win32 objects the
// design is written around. Portable: built on the standard library alone.
#pragma once

#include <cstdint>
#include <mutex>

namespace korvel {

// Time-outs are milliseconds; this value means "no limit".
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A manual- or auto-reset event.
// POSIX: every event shares one process-wide hub mutex, which makes waiting
// for either of two events race-free; each event keeps a list of the threads
// waiting on it, so that a set wakes only those (with many links in one
// process, waking every waiter on every set would grow with the square of
// their number).
// Windows: a kernel event. A thread ended by force while it waits must not
// leave a user-mode condition variable behind that every later set would
// block on.
class Event {
public:
    enum class Reset { Manual, Auto };
    explicit Event(Reset reset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when set. Does not consume an auto-reset event.
    bool isSet() const;
    // Waits up to timeoutMs; true when the event came (and was consumed, for auto reset).
    bool wait(uint32_t timeoutMs);

private:
    friend int waitForEither(Event&, Event&, uint32_t);
    friend bool sleepUnless(Event&, uint32_t);
    bool consumeLocked();
    const bool autoReset_;
    bool signalled_;  // POSIX hub state
    void* waiters_ = nullptr;  // POSIX: the threads waiting on it, under the hub mutex
    void* handle_ = nullptr;  // Windows kernel event
};

// Waits until a or b is set or timeoutMs pass. Returns 0 when a came, 1 when
// b came (a wins if both are set), -1 on time-out. Auto-reset events are
// consumed by the wait that reports them.
int waitForEither(Event& a, Event& b, uint32_t timeoutMs);

// A lock that the thread holding it may enter again.
class RecursiveLock {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

using LockGuard = std::lock_guard<RecursiveLock>;

// Sleeps ms milliseconds, or less when interrupt is set meanwhile
// (the stand-in for an alertable sleep). Returns true when interrupted.
bool sleepUnless(Event& interrupt, uint32_t ms);
void sleepMs(uint32_t ms);

}  // namespace korvel
