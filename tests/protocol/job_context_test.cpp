/*
 * Tests JobContext, which keeps the job's text log, a progress percentage and stop state, and
 * posts status text to a StatusMailbox. Each take call returns a value and clears its changed
 * flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/job_context.h"
#include "ui/status_mailbox.h"

using namespace korvel;

namespace {
struct Job : ::testing::Test {
    StatusMailbox mailbox;
    JobContext job{mailbox};
    // acquire may return null when no status has been posted. release is called only after a
    // successful acquire.
    std::string newestStatus() {
        const char* t = mailbox.acquire();
        std::string s = t ? t : "";
        if (t) mailbox.release();
        return s;
    }
};

// Builds "line from" through "line to", each ending in CRLF; when lastComplete is false the last
// line has none.
std::string lines(int from, int to, bool lastComplete = true) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + ((i < to || lastComplete) ? "\r\n" : "");
    return s;
}
}  // namespace

TEST_F(Job, TakeTextKeepsLastLinesAndCutsPermanently) {
    struct Case { std::string text; int n; std::string kept; };
    const Case cases[] = {
        {lines(1, 30), 22, lines(9, 30)},
        {lines(1, 30, false), 22, lines(9, 30, false)},  // unfinished line counts as one
        {lines(1, 5), 22, lines(1, 5)},
        {"", 22, ""},
    };
    for (const Case& c : cases) {
        job.clearText();
        job.printText("%s", c.text.c_str());
        EXPECT_TRUE(job.textChanged());
        // takeText(n) keeps only the last n lines and drops the rest for good, so a later larger n
        // returns the same text.
        EXPECT_EQ(job.takeText(c.n), c.kept);
        EXPECT_FALSE(job.textChanged());
        EXPECT_EQ(job.takeText(1000), c.kept) << "the cut is permanent";
    }
}

TEST_F(Job, SetProgressPercentAndChangedFlag) {
    struct Case { uint32_t done, total; int32_t percent; };
    // The percent is done times 100 over total, rounded down and capped at 100; a total of 0
    // counts as complete. For example, 2 of 3 gives 66.
    const Case cases[] = {{3, 10, 30}, {0, 10, 0}, {11, 10, 100}, {5, 0, 100}, {2, 3, 66}};
    for (const Case& c : cases) EXPECT_EQ(job.setProgress(c.done, c.total), c.percent) << c.done << "/" << c.total;

    job.takeProgress();
    job.setProgress(1, 2);
    EXPECT_TRUE(job.progressChanged());
    EXPECT_EQ(job.takeProgress(), 50);
    job.setProgress(2, 4);
    // The changed flag follows the percentage, not the counts: 2 of 4 repeats 50.
    EXPECT_FALSE(job.progressChanged()) << "same percent again";
    job.hideProgress();
    EXPECT_EQ(job.takeProgress(), -1);
    job.hideProgress();
    EXPECT_FALSE(job.progressChanged());
}

TEST_F(Job, SetProgressFormatsStatusWithPercent) {
    EXPECT_EQ(job.setProgress(3, 10, "{Yb}  updating X     progress %u%%  "), 30);
    EXPECT_EQ(newestStatus(), "{Yb}  updating X     progress 30%  ");
}

TEST_F(Job, PollStopMarksInterruptible) {
    EXPECT_EQ(job.interruptLevel.load(), 0);
    EXPECT_FALSE(job.pollStop());
    // pollStop sets interruptLevel to 0xFFFF even when no stop is requested.
    EXPECT_EQ(job.interruptLevel.load(), 0xFFFF);
    job.stopRequested = true;
    EXPECT_TRUE(job.pollStop());
}
