#include "platform/sync.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace korvel {
namespace {

std::mutex& hubMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& hubCondition() {
    static std::condition_variable cv;
    return cv;
}

// Waits on the hub until pred() holds or the time-out passes; the hub mutex is held by lk.
template <typename Pred>
bool hubWait(std::unique_lock<std::mutex>& lk, uint32_t timeoutMs, Pred pred) {
    if (timeoutMs == kInfinite) {
        hubCondition().wait(lk, pred);
        return true;
    }
    return hubCondition().wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

Event::Event(Reset reset, bool initiallySet) : autoReset_(reset == Reset::Auto), signalled_(initiallySet) {}

Event::~Event() = default;

void Event::set() {
    {
        std::lock_guard<std::mutex> lk(hubMutex());
        if (signalled_) return;
        signalled_ = true;
    }
    hubCondition().notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lk(hubMutex());
    signalled_ = false;
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> lk(hubMutex());
    return signalled_;
}

bool Event::consumeLocked() {
    if (!signalled_) return false;
    if (autoReset_) signalled_ = false;
    return true;
}

bool Event::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(hubMutex());
    if (!hubWait(lk, timeoutMs, [this] { return signalled_; })) return false;
    return consumeLocked();
}

int waitForEither(Event& a, Event& b, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(hubMutex());
    if (!hubWait(lk, timeoutMs, [&] { return a.signalled_ || b.signalled_; })) return -1;
    if (a.consumeLocked()) return 0;
    b.consumeLocked();
    return 1;
}

bool sleepUnless(Event& interrupt, uint32_t ms) {
    std::unique_lock<std::mutex> lk(hubMutex());
    return hubWait(lk, ms, [&] { return interrupt.signalled_; });
}

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace korvel
