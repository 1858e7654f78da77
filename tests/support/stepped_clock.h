// A tick source for tests that move the program's time by hand. While it is
// held, time stands still and moves only by advance(), so a wait on a
// deadline ends exactly when the test says, however slowly the machine
// runs; released, it runs with the monotonic clock again from where it
// stood. Installed for the lifetime of a SteppedClock (one at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "channel/clock.h"

namespace korvel::test {

class SteppedClock {
public:
    explicit SteppedClock(bool held = true) {
        std::lock_guard<std::mutex> g(state().lock);
        state().offsetNs = 0;
        state().heldNs = realNs();
        state().held = held;
        setTickSource(&source());
    }
    ~SteppedClock() {
        // Callers release it only once nothing waits on a deadline taken from it.
        setTickSource(nullptr);
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    // Stops time where it stands.
    void hold() {
        std::lock_guard<std::mutex> g(state().lock);
        if (state().held) return;
        state().heldNs = realNs() + state().offsetNs;
        state().held = true;
    }
    // Lets time run again from where it stands.
    void release() {
        std::lock_guard<std::mutex> g(state().lock);
        if (!state().held) return;
        state().offsetNs = state().heldNs - realNs();
        state().held = false;
    }
    // Moves held time forward.
    void advance(uint64_t ms) {
        std::lock_guard<std::mutex> g(state().lock);
        state().heldNs += static_cast<int64_t>(ms) * 1000000;
    }
    // The counter in milliseconds.
    static double nowMs() {
        int64_t t = 0;
        counter(&t);
        return static_cast<double>(t) / 1e6;
    }
    // How often the counter has been read (by any thread).
    static uint64_t reads() { return state().reads.load(); }

private:
    struct State {
        std::mutex lock;
        bool held = true;
        int64_t heldNs = 0;
        int64_t offsetNs = 0;
        std::atomic<uint64_t> reads{0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static int64_t realNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static bool counter(int64_t* t) {
        std::lock_guard<std::mutex> g(state().lock);
        *t = state().held ? state().heldNs : realNs() + state().offsetNs;
        return true;
    }
    static bool readCounter(int64_t* t) {
        state().reads.fetch_add(1);
        return counter(t);
    }
    static bool frequency(int64_t* perSecond) {
        *perSecond = 1000000000;
        return true;
    }
    static const TickSource& source() {
        static const TickSource s{readCounter, frequency, nullptr};
        return s;
    }
};

}  // namespace korvel::test
