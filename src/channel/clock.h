// The program's one time base: monotonic ticks turned into milliseconds and
// millisecond deadlines.
#pragma once

#include <cstdint>

namespace korvel {

// Where the ticks come from. The default reads the monotonic clock; tests
// install their own to drive time by hand.
struct TickSource {
    // False when the counter cannot be read.
    bool (*readCounter)(int64_t* ticks);
    bool (*readFrequency)(int64_t* ticksPerSecond);
    // How a pause passes on this time base; null sleeps for real. A fake time
    // base moves its own counter instead, so a pause costs no real time.
    void (*sleep)(uint32_t ms);
};

// Installs a tick source for the whole process (null restores the monotonic
// clock) and forgets the fixed frequency, so the next start fixes it anew.
void setTickSource(const TickSource* source);

class MillisecondClock {
public:
    // Starts the clock: start and mark both become the counter's reading.
    MillisecondClock();

    // Milliseconds since start, truncated, as a 32-bit value.
    uint32_t elapsedMs() const;
    // Sets mark to now + ms (the deadline).
    void setDeadline(uint32_t ms);
    // Milliseconds left to the deadline; 0 once it has passed.
    uint32_t remainingMs() const;

    int64_t start() const { return start_; }
    int64_t mark() const { return mark_; }

    // The program-wide counter frequency, 0 when unavailable.
    static int64_t ticksPerSecond();

private:
    int64_t start_;
    int64_t mark_;
};

// The program-wide clock, started during static initialisation; its start is
// the zero point of the traffic log's stamps.
MillisecondClock& programClock();

// Pauses for ms on the installed tick source's time (see TickSource::sleep).
void pauseMs(uint32_t ms);

inline constexpr uint32_t settleDelayMs = 25;
// The short pause after purging a port.
void settleDelay();

}  // namespace korvel
