// The host for tests: records the message boxes the code under test shows
// and the messages it posts, stamps each outcome (a box or a job's result)
// on a time base of the test's choice, and lets a test wait for them. Any
// thread may call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace korvel::test {

class RecordingHost final : public Host {
public:
    struct Box {
        std::string title;
        std::string text;
    };
    // What the user learns at the end of a try: a job's result or a box.
    struct Outcome {
        int result = -2;   // the WM_APP_JOBDONE code; -1 for a message box
        std::string text;  // the box's text
        double atMs = 0;   // on the stamp's time base
    };
    using Stamp = double (*)();

    // stamp: the time base of Outcome::atMs (none: 0). forward: a host that
    // also gets every call and whose main window this one reports.
    explicit RecordingHost(Stamp stamp = nullptr, Host* forward = nullptr) : stamp_(stamp), forward_(forward) {}

    void showMessage(const std::string& title, const std::string& text, MessageIcon icon) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            boxes_.push_back({title, text});
            outcomes_.push_back({-1, text, now()});
            changed_.notify_all();
        }
        if (forward_) forward_->showMessage(title, text, icon);
    }
    void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            posted_.push_back(message);
            if (message == WM_APP_JOBDONE) {
                const Outcome o{static_cast<int>(wParam), "", now()};
                outcomes_.push_back(o);
                results_.push_back(o);
            }
            changed_.notify_all();
        }
        if (forward_) forward_->postMessage(window, message, wParam, lParam);
    }
    WindowHandle mainWindow() override { return forward_ ? forward_->mainWindow() : this; }

    std::vector<Box> boxes() {
        std::lock_guard<std::mutex> g(lock_);
        return boxes_;
    }
    // Every posted message, in order.
    std::vector<uint32_t> posted() {
        std::lock_guard<std::mutex> g(lock_);
        return posted_;
    }
    size_t posts(uint32_t message) {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (uint32_t m : posted_) n += m == message;
        return n;
    }
    std::vector<int> results() {
        std::lock_guard<std::mutex> g(lock_);
        return codes();
    }
    size_t outcomeCount() {
        std::lock_guard<std::mutex> g(lock_);
        return outcomes_.size();
    }

    // Waits (real time) until n job results have been posted; returns them.
    std::vector<int> waitResults(size_t n, int seconds = 20) {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, std::chrono::seconds(seconds), [&] { return results_.size() >= n; });
        return codes();
    }
    // Waits (real time) for the n-th job result; false when it did not come.
    bool waitResult(size_t n, Outcome& out, int seconds = 30) {
        return waitFor(results_, n, out, seconds);
    }
    // Waits (real time) for the n-th outcome, results and boxes counted together.
    bool waitOutcome(size_t n, Outcome& out, int seconds = 90) {
        return waitFor(outcomes_, n, out, seconds);
    }

    // Forgets everything recorded so far.
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        boxes_.clear();
        posted_.clear();
        outcomes_.clear();
        results_.clear();
    }

private:
    double now() const { return stamp_ ? stamp_() : 0; }
    std::vector<int> codes() const {
        std::vector<int> c;
        for (const Outcome& o : results_) c.push_back(o.result);
        return c;
    }
    bool waitFor(const std::vector<Outcome>& list, size_t n, Outcome& out, int seconds) {
        std::unique_lock<std::mutex> g(lock_);
        if (n == 0 || !changed_.wait_for(g, std::chrono::seconds(seconds), [&] { return list.size() >= n; })) {
            return false;
        }
        out = list[n - 1];
        return true;
    }

    const Stamp stamp_;
    Host* const forward_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Box> boxes_;
    std::vector<uint32_t> posted_;
    std::vector<Outcome> outcomes_;
    std::vector<Outcome> results_;
};

}  // namespace korvel::test
