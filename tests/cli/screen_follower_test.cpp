// The command line prints the worker's screen text line by line from the
// snapshots that takeText hands out; the worker cuts its text to the last 22
// lines at every take and clears it for each job, and no line may be lost or
// printed twice across either.
#include <gtest/gtest.h>

#include "cli/console.h"
#include "ui/status_mailbox.h"

using namespace korvel;

namespace {

struct Follow : ::testing::Test {
    StatusMailbox mailbox;
    JobContext job{mailbox};
    cli::ScreenFollower follower;
    std::vector<std::string> printed;

    void take(int n = 22) {
        JobContext::TextWindow w;
        const std::string text = job.takeText(n, &w);
        for (std::string& l : follower.update(text, w)) printed.push_back(l);
        last = text;
        window = w;
    }
    std::string last;
    JobContext::TextWindow window;
};

TEST_F(Follow, LinesSurviveCutsAndClears) {
    job.printText("{Bw}\r\n  banner\r\n");
    take();
    for (int i = 1; i <= 15; ++i) job.printText("line %d\r\n", i);
    take();
    for (int i = 16; i <= 30; ++i) job.printText("line %d\r\n", i);
    job.printText("half");
    take();  // cuts lines that were printed before
    job.printText(" done\r\n");
    take(3);
    job.clearText();
    job.printText("{-wb}");
    job.clearText();  // the report replaces the markup before a line ends
    job.printText("line 1\r\n");  // same text as before: still a new line
    take();
    job.printText("update X ");
    take();

    std::vector<std::string> expected = {"", "  banner"};
    for (int i = 1; i <= 30; ++i) expected.push_back("line " + std::to_string(i));
    expected.push_back("half done");
    expected.push_back("line 1");
    EXPECT_EQ(printed, expected);

    std::string rest;
    ASSERT_TRUE(follower.flush(last, window, rest)) << "the unfinished line shows at the end";
    EXPECT_EQ(rest, "update X ");
    EXPECT_FALSE(follower.flush(last, window, rest)) << "and only once";
}

TEST_F(Follow, MarkupOnlyAtTheStartOfAFreshText) {
    job.printText("{-wb}");
    job.printText("{not markup}\r\n");
    take();
    job.printText("{Yb} also text\r\n");
    take();
    EXPECT_EQ(printed, (std::vector<std::string>{"{not markup}", "{Yb} also text"}));
}

}  // namespace
