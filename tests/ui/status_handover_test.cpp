// The handover of status texts between a writer and the user-interface
// thread when they meet on one slot.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "ui/status_mailbox.h"

namespace korvel {
namespace {

// Holds a writer whose text begins with "hold" inside its slot (lock held)
// until the test opens the gate.
class GatedMailbox final : public StatusMailbox {
public:
    using StatusMailbox::slotState;

    void waitUntilHeld() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lk(m_);
        open_ = true;
        cv_.notify_all();
    }

protected:
    void formatText(char* out, size_t size, const char* format, va_list args) override {
        StatusMailbox::formatText(out, size, format, args);
        if (std::strncmp(out, "hold", 4) != 0) return;
        std::unique_lock<std::mutex> lk(m_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
};

// Polls cond, bounded: for states that another thread reaches without
// telling anyone (a thread blocked on a lock).
template <typename Cond>
bool eventually(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The reader marks the newest slot while a writer still fills it and waits
// for that writer. The writer's release must leave the reader's mark, so
// the next writer takes the other slot instead of waiting for the reader.
TEST(StatusHandover, ReaderWaitingForAWriterKeepsItsMark) {
    GatedMailbox box;
    box.PostStatus("first");  // slot 0, the newest
    std::thread writer([&] { box.PostStatus("hold second"); });  // slot 0 again
    box.waitUntilHeld();

    std::promise<std::string> shown;
    std::promise<void> releaseReader;
    std::thread reader([&] {
        const char* t = box.acquire();  // waits for the writer's lock
        shown.set_value(t ? t : "");
        releaseReader.get_future().wait();
        if (t) box.release();
    });
    ASSERT_TRUE(eventually([&] { return box.slotState(0) == 1; })) << "the reader never marked slot 0";
    box.open();
    std::future<std::string> shownText = shown.get_future();
    EXPECT_EQ(shownText.get(), "hold second");
    EXPECT_EQ(box.slotState(0), 1) << "the writer wiped the reader's mark";

    // The reader still shows slot 0: the next text must go to slot 1 at once.
    std::future<void> third = std::async(std::launch::async, [&] { box.PostStatus("third"); });
    const bool finished = third.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    releaseReader.set_value();
    third.wait();
    reader.join();
    writer.join();
    EXPECT_TRUE(finished) << "a writer waited for the user-interface thread";

    const char* t = box.acquire();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "third");
    box.release();
    EXPECT_EQ(box.slotState(0), 0);  // no stale marks
    EXPECT_EQ(box.slotState(1), 0);
}

}  // namespace
}  // namespace korvel
