#include "common/tool_clock.h"

#include "channel/clock.h"

namespace korvel::tools {
namespace {

// The counter's reading in units of 1/perSecond s; 0 when it cannot be read.
uint64_t reading(uint64_t perSecond) {
    const MillisecondClock now;  // a clock started now holds the counter's reading as its start
    const int64_t frequency = MillisecondClock::ticksPerSecond();
    const int64_t ticks = now.start();
    if (frequency <= 0 || ticks < 0) return 0;
    // Whole seconds and the rest apart, so that the product cannot overflow.
    const auto f = static_cast<uint64_t>(frequency);
    const auto t = static_cast<uint64_t>(ticks);
    return t / f * perSecond + t % f * perSecond / f;
}

}  // namespace

uint64_t clockMs() { return reading(1000); }
uint64_t clockUs() { return reading(1000000); }

}  // namespace korvel::tools
