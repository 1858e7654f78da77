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

// A thread waiting on one or two events: it is woken only by a set of those,
// not by every set in the process (with many links in one process, each
// set waking every waiter would cost each set as much as there are threads).
struct Waiter {
    std::condition_variable cv;
};

// One entry of an event's waiter list; lives on the waiting thread's stack,
// linked and unlinked under the hub mutex.
struct WaitNode {
    Waiter* waiter;
    WaitNode* next;
};

// Links node into the list at head for the life of the object.
class Registration {
public:
    Registration(void*& head, Waiter& w) : head_(head), node_{&w, static_cast<WaitNode*>(head)} { head_ = &node_; }
    ~Registration() {
        if (head_ == &node_) {
            head_ = node_.next;
            return;
        }
        for (auto* n = static_cast<WaitNode*>(head_); n; n = n->next) {
            if (n->next == &node_) {
                n->next = node_.next;
                return;
            }
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    void*& head_;
    WaitNode node_;
};

// Waits on w until pred() holds or the time-out passes; the hub mutex is held by lk.
template <typename Pred>
bool hubWait(std::unique_lock<std::mutex>& lk, Waiter& w, uint32_t timeoutMs, Pred pred) {
    if (timeoutMs == kInfinite) {
        w.cv.wait(lk, pred);
        return true;
    }
    return w.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

Event::Event(Reset reset, bool initiallySet) : autoReset_(reset == Reset::Auto), signalled_(initiallySet) {}

Event::~Event() = default;

void Event::set() {
    std::lock_guard<std::mutex> lk(hubMutex());
    if (signalled_) return;
    signalled_ = true;
    // Notified under the hub mutex: a waiter unlinks its node, on its own
    // stack, only while holding it.
    for (auto* n = static_cast<WaitNode*>(waiters_); n; n = n->next) n->waiter->cv.notify_one();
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
    Waiter w;
    Registration r(waiters_, w);
    if (!hubWait(lk, w, timeoutMs, [this] { return signalled_; })) return false;
    return consumeLocked();
}

int waitForEither(Event& a, Event& b, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(hubMutex());
    Waiter w;
    Registration ra(a.waiters_, w);
    Registration rb(b.waiters_, w);
    if (!hubWait(lk, w, timeoutMs, [&] { return a.signalled_ || b.signalled_; })) return -1;
    if (a.consumeLocked()) return 0;
    b.consumeLocked();
    return 1;
}

bool sleepUnless(Event& interrupt, uint32_t ms) {
    std::unique_lock<std::mutex> lk(hubMutex());
    Waiter w;
    Registration r(interrupt.waiters_, w);
    return hubWait(lk, w, ms, [&] { return interrupt.signalled_; });
}

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace korvel
