/*
 * Tests MillisecondClock against a fake tick source whose count, frequency and success flag are
 * plain globals. Each test reads or moves them. SetUp resets all three and installs the source
 * through setTickSource, and TearDown removes it again with nullptr.
 */
#include <gtest/gtest.h>

#include "channel/clock.h"

using namespace korvel;

namespace {
int64_t fakeNow = 0;
int64_t fakeFreq = 10'000'000;
bool counterOk = true;
// Both fakes write their value before returning counterOk, so a failing source still hands out
// numbers; the last test expects the clock to report zero despite them.
bool fakeCounter(int64_t* t) { *t = fakeNow; return counterOk; }
bool fakeFrequency(int64_t* f) { *f = fakeFreq; return counterOk; }
const TickSource kFake{fakeCounter, fakeFrequency};

struct FakeClock : ::testing::Test {
    void SetUp() override { fakeNow = 1'000'000; fakeFreq = 10'000'000; counterOk = true; setTickSource(&kFake); }
    void TearDown() override { setTickSource(nullptr); }
};
}  // namespace

TEST_F(FakeClock, ElapsedTruncatesToWholeMilliseconds) {
    MillisecondClock c;
    fakeNow += 25'000;  // 2.5 ms at 10 MHz
    EXPECT_EQ(c.elapsedMs(), 2u);
}

TEST_F(FakeClock, DeadlineCountsDownAndNeverGoesNegative) {
    MillisecondClock c;
    c.setDeadline(100);
    EXPECT_EQ(c.remainingMs(), 100u);
    // At 10 MHz one millisecond is 10'000 ticks, so this advances 40 ms of the 100 ms deadline.
    fakeNow += 40 * 10'000;
    EXPECT_EQ(c.remainingMs(), 60u);
    fakeNow += 1'000 * 10'000;
    EXPECT_EQ(c.remainingMs(), 0u);
}

TEST_F(FakeClock, DeadlineKeepsFractionOfFrequency) {
    fakeFreq = 3'579'545;  // 3579.545 ticks per ms, rounded to 3580 for conversions
    MillisecondClock c;
    c.setDeadline(1000);
    // With 3'579'545 Hz the expected span is 1000 * 3'580'045 / 1000 = 3'580'045 ticks, not 1000 *
    // 3580 = 3'580'000: the frequency is rounded half-up only inside the product, before dividing
    // by 1000.
    EXPECT_EQ(c.mark() - c.start(), (1000LL * (fakeFreq + 500)) / 1000);
}

TEST_F(FakeClock, UnavailableCounterGivesZeroEverywhere) {
    counterOk = false;
    MillisecondClock c;
    fakeNow += 1'000'000;
    c.setDeadline(500);
    EXPECT_EQ(c.elapsedMs(), 0u);
    EXPECT_EQ(c.remainingMs(), 0u);
}
