/*
 * Drives MillisecondClock from a fake tick source whose counter value, frequency and success flag
 * are plain globals. The fixture resets those globals and installs the fake before each test. A
 * test therefore moves time only by adding ticks to fakeNow, and makes the counter fail by
 * clearing counterOk.
 */
#include <gtest/gtest.h>

#include "channel/clock.h"

using namespace korvel;

namespace {
int64_t fakeNow = 0;
int64_t fakeFreq = 10'000'000;
bool counterOk = true;
// Both fakes write their value even when they report failure, and the one counterOk flag makes
// both fail together.
bool fakeCounter(int64_t* t) { *t = fakeNow; return counterOk; }
bool fakeFrequency(int64_t* f) { *f = fakeFreq; return counterOk; }
const TickSource kFake{fakeCounter, fakeFrequency, nullptr};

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
    // At 10 MHz a millisecond is 10,000 ticks, so this adds 40 ms: 400,000 ticks.
    fakeNow += 40 * 10'000;
    EXPECT_EQ(c.remainingMs(), 60u);
    // This goes 1,000 ms past a deadline with 60 ms left, and the unsigned result must stop at 0
    // rather than wrap.
    fakeNow += 1'000 * 10'000;
    EXPECT_EQ(c.remainingMs(), 0u);
}

TEST_F(FakeClock, FirstGoodStartFixesTheFrequencyAFailedOneClearsIt) {
    MillisecondClock first;
    EXPECT_EQ(MillisecondClock::ticksPerSecond(), 10'000'000);
    fakeFreq = 20'000'000;
    MillisecondClock second;
    EXPECT_EQ(MillisecondClock::ticksPerSecond(), 10'000'000) << "later starts keep the first frequency";
    counterOk = false;
    MillisecondClock failed;
    // A failed start resets the shared frequency to 0 instead of keeping the old 10 MHz.
    EXPECT_EQ(MillisecondClock::ticksPerSecond(), 0);
    EXPECT_EQ(failed.start(), 0);
    EXPECT_EQ(failed.mark(), 0);
    counterOk = true;
    MillisecondClock again;
    EXPECT_EQ(MillisecondClock::ticksPerSecond(), 20'000'000) << "the next good start fixes it anew";
}

TEST_F(FakeClock, ConversionsAtTheColourBurstFrequency) {
    // 3,579,545 Hz: 3,580 ticks per millisecond after rounding; a deadline
    // keeps the fraction (1000 ms are 3,580,045 ticks, not 3,580,000).
    fakeFreq = 3'579'545;
    MillisecondClock c;
    c.setDeadline(1000);
    EXPECT_EQ(c.mark() - c.start(), 3'580'045);
    // 25,059 ticks is 6.9997 ms at 3,580 ticks per millisecond, which still truncates to 6; one
    // more tick makes exactly 7.
    fakeNow += 7 * 3'580 - 1;
    EXPECT_EQ(c.elapsedMs(), 6u);
    fakeNow += 1;
    EXPECT_EQ(c.elapsedMs(), 7u);
    EXPECT_EQ(c.remainingMs(), 993u);  // (3,580,045 - 25,060) / 3,580, truncated
}

TEST_F(FakeClock, LongDeadlinesAreCappedNotWrapped) {
    fakeFreq = 9'999'500;  // exactly 10,000 ticks per millisecond both ways
    MillisecondClock c;
    c.setDeadline(0xFFFFFFFEu);  // about 49.7 days
    EXPECT_EQ(c.remainingMs(), 2'147'483'647u);
    // The product is about 4.3e13, which needs the int64_t; it leaves exactly 1,000 ms on the
    // deadline.
    fakeNow += int64_t{0xFFFFFFFEu - 1000} * 10'000;
    EXPECT_EQ(c.remainingMs(), 1000u);
}

TEST_F(FakeClock, UnavailableCounterGivesZeroEverywhere) {
    counterOk = false;
    MillisecondClock c;
    // Time moves while the counter fails, yet elapsed and remaining both stay 0.
    fakeNow += 1'000'000;
    c.setDeadline(500);
    EXPECT_EQ(c.elapsedMs(), 0u);
    EXPECT_EQ(c.remainingMs(), 0u);
}
