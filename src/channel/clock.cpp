/*
 * Turns readings of a process-wide tick source into milliseconds since a clock's start and into
 * millisecond deadlines. The source defaults to the steady clock, and setTickSource swaps it and
 * resets the shared frequency to 0. The next clock constructed then fixes the frequency, and every
 * clock divides by it. When a source cannot read its counter or reports no positive frequency, the
 * frequency stays 0, so elapsedMs and remainingMs return 0.
 */
#include "channel/clock.h"

#include <atomic>
#include <chrono>

#include "platform/sync.h"

namespace korvel {
namespace {

bool steadyCounter(int64_t* ticks) {
    *ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return true;
}

bool steadyFrequency(int64_t* perSecond) {
    using P = std::chrono::steady_clock::period;
    *perSecond = P::den / P::num;
    return true;
}

const TickSource kSteady{steadyCounter, steadyFrequency, nullptr};
std::atomic<const TickSource*> source{&kSteady};
std::atomic<int64_t> frequency{0};

int64_t ticksPerMs() {
    // Rounds to the nearest whole tick per millisecond: 1499 ticks per second gives (1499 + 500) /
    // 1000 = 1, and anything below 500 gives 0.
    return (frequency.load(std::memory_order_relaxed) + 500) / 1000;
}

int64_t now() {
    int64_t t = 0;
    // A failed read counts as tick 0.
    return source.load()->readCounter(&t) ? t : 0;
}

}  // namespace

void setTickSource(const TickSource* s) {
    source.store(s ? s : &kSteady);
    frequency.store(0);
}

int64_t MillisecondClock::ticksPerSecond() { return frequency.load(std::memory_order_relaxed); }

MillisecondClock::MillisecondClock() {
    const TickSource* s = source.load();
    int64_t counter = 0;
    int64_t freq = 0;
    if (s->readCounter(&counter) && s->readFrequency(&freq) && freq > 0) {
        int64_t expected = 0;
        // Sets the frequency only while it is 0, so a value fixed by an earlier clock stays.
        frequency.compare_exchange_strong(expected, freq);
        start_ = mark_ = counter;
    } else {
        frequency.store(0);
        start_ = mark_ = 0;
    }
}

uint32_t MillisecondClock::elapsedMs() const {
    const int64_t perMs = ticksPerMs();
    if (perMs == 0) return 0;
    // Only the lower 32 bits of the millisecond count are kept.
    return static_cast<uint32_t>((now() - start_) / perMs);
}

void MillisecondClock::setDeadline(uint32_t ms) {
    // Multiply first, so that a frequency fraction below one tick per ms still counts.
    mark_ = now() + (static_cast<int64_t>(ms) * (frequency.load() + 500)) / 1000;
}

uint32_t MillisecondClock::remainingMs() const {
    const int64_t perMs = ticksPerMs();
    if (perMs == 0) return 0;
    const int64_t left = (mark_ - now()) / perMs;
    if (left <= 0) return 0;
    // A past deadline already returned 0; a distant one is capped at 2147483647 ms.
    return left > 2147483647 ? 2147483647u : static_cast<uint32_t>(left);
}

MillisecondClock& programClock() {
    static MillisecondClock clock;
    return clock;
}

namespace {
// Starts the program clock before main, as the time base of every stamp.
[[maybe_unused]] const bool programClockStarted = (programClock(), true);
}  // namespace

void pauseMs(uint32_t ms) {
    const TickSource* s = source.load();
    // A source with its own sleep gets the pause; otherwise the platform sleeps for real.
    if (s->sleep) {
        s->sleep(ms);
    } else {
        sleepMs(ms);
    }
}

void settleDelay() { pauseMs(settleDelayMs); }

}  // namespace korvel
