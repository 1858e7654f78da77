/*
 * Tests StatusMailbox against a RecordingHost installed for each test, so every WM_APP_STATUS that
 * PostStatus sends to the owner window is counted. Texts go in printf-style through PostStatus and
 * come out through acquire and release, which read() pairs and turns into a string, empty when
 * acquire gives null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/host.h"
#include "support/recording_host.h"
#include "ui/status_mailbox.h"

using namespace korvel;
using korvel::test::RecordingHost;

namespace {
struct Mailbox : ::testing::Test {
    RecordingHost host;
    StatusMailbox box;
    // Installed before every test and removed after it, so no test posts to the host of an earlier
    // fixture.
    void SetUp() override { installHost(&host); }
    void TearDown() override { installHost(nullptr); }
    std::string read() {
        const char* t = box.acquire();
        std::string s = t ? t : "";
        if (t) box.release();
        return s;
    }
};
WindowHandle kWindow = reinterpret_cast<WindowHandle>(0x1234);
}  // namespace

TEST_F(Mailbox, NewestWinsAndEachTextPosts) {
    box.SetOwner(kWindow);
    box.PostStatus("{Yb} first");
    box.PostStatus("{Gb} second %d", 2);
    EXPECT_EQ(host.posts(WM_APP_STATUS), 2u);
    // Reading does not use the text up: a second read returns the same newest text.
    EXPECT_EQ(read(), "{Gb} second 2");
    EXPECT_EQ(read(), "{Gb} second 2");
}

TEST_F(Mailbox, LongTextCutAt256AndEmptyMeansNone) {
    // 300 characters are cut to 256, and an empty text leaves acquire returning null.
    box.PostStatus("%s", std::string(300, 'x').c_str());
    EXPECT_EQ(read(), std::string(256, 'x'));
    box.PostStatus("%s", "");
    EXPECT_EQ(box.acquire(), nullptr);
}

TEST_F(Mailbox, NoOwnerStoresWithoutPosting) {
    box.PostStatus("quiet");
    EXPECT_EQ(host.posts(WM_APP_STATUS), 0u);
    EXPECT_EQ(read(), "quiet");
}

TEST_F(Mailbox, WriterUsesOtherSlotWhileReaderHoldsOne) {
    box.PostStatus("in slot 0");
    const char* held = box.acquire();
    ASSERT_NE(held, nullptr);
    std::thread writer([&] { box.PostStatus("while reading"); });
    // Once join returns, the writer has finished, so the checks below see its text already stored.
    writer.join();  // must not block on the held slot
    EXPECT_STREQ(held, "in slot 0") << "the held text is not overwritten";
    box.release();
    EXPECT_EQ(read(), "while reading");
}

TEST_F(Mailbox, ConcurrentWriterAndReaderSeeWholeTexts) {
    box.SetOwner(kWindow);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each text is 21 characters with the counter twice, so a text built from two writes shows
        // two different numbers.
        for (int i = 0; i < 20000; ++i) box.PostStatus("text %05d text %05d", i, i);
        done = true;
    });
    int reads = 0;
    // Reads until the writer is done and at least one text was seen, so the checks run at least
    // once.
    while (!done.load() || reads == 0) {
        std::string s = read();
        if (s.empty()) continue;
        ++reads;
        ASSERT_EQ(s.size(), 21u);
        ASSERT_EQ(s.substr(5, 5), s.substr(16, 5)) << "torn text: " << s;
    }
    writer.join();
    // Once the writer has finished, the newest text is its last one.
    EXPECT_EQ(read(), "text 19999 text 19999");
}
