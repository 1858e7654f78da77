// The command line's stand-ins for the dialog: a Host that turns window
// messages into a queue the main thread waits on, a follower that prints the
// worker's screen text line by line, and the status line on stderr.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "protocol/job_context.h"

namespace korvel::cli {

// What the worker reported, in order.
struct HostEvent {
    enum Kind { JobDone, Status, Message } kind;
    int code = 0;      // JobDone: the result code
    std::string text;  // Message: the box text; Status: the status text
};

class CliHost : public Host {
public:
    void showMessage(const std::string& title, const std::string& text, MessageIcon icon) override;
    void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    WindowHandle mainWindow() override { return this; }

    // Waits up to timeoutMs for events; returns those queued (may be none).
    std::vector<HostEvent> wait(uint32_t timeoutMs);
    // Wakes a waiting main thread (from a signal-watching thread).
    void interrupt();

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<HostEvent> events_;
    bool interrupted_ = false;
};

// Prints each line of the worker's screen text once, in order, as the text
// area would show it: line ends as '\n', the markup block at the start of a
// fresh text removed. Works from the positions takeText reports, so lines
// are neither lost nor repeated when the worker cuts its text to the last
// lines shown or clears it for a new job.
class ScreenFollower {
public:
    // The lines completed since the last call.
    std::vector<std::string> update(const std::string& text, const JobContext::TextWindow& window);
    // The unfinished last line (what the text area shows at the end of a
    // job), if there is one with something in it; afterwards it counts as printed.
    bool flush(const std::string& text, const JobContext::TextWindow& window, std::string& line);

private:
    std::string shown(const std::string& text, size_t from, size_t to, const JobContext::TextWindow& window) const;
    uint64_t printedTo_ = 0;  // position after the last printed character
};

// The piped status output: one line per status change, and for a status
// that only counts (the same words, another percentage) a line each time
// the percentage has moved on by 10 or reached 100.
class StatusLineThrottle {
public:
    // Whether text (without markup, trimmed) is to be printed.
    bool pass(const std::string& text);

private:
    std::string lastText_;
    std::string lastShape_;
    int lastPercent_ = -1;
    bool any_ = false;
};

// The status line on stderr. On a terminal the status text and a progress
// bar share one line that is redrawn in place (coloured by the markup when
// the terminal can); otherwise each new status text is one line of its own.
class StatusView {
public:
    StatusView(std::FILE* out, bool terminal, bool colour) : out_(out), terminal_(terminal), colour_(colour) {}

    void setStatus(const std::string& markedUpText);
    void setProgress(int32_t percent);
    // Clears the live line before other output goes to the terminal, and
    // draws it again afterwards.
    void hide();
    void show();
    // Ends the live line (the last status stays visible).
    void finish();

private:
    void redraw();
    std::FILE* out_;
    bool terminal_;
    bool colour_;
    std::string text_;        // without markup
    StatusLineThrottle throttle_;  // non-terminal: which lines are written
    std::string ansi_;        // colour of the text cells
    int32_t progress_ = -1;
    bool drawn_ = false;
};

// ANSI attributes for the colours a status markup gives the text cells
// (phase 0 background; blinking when phase 1 has none), "" for none.
std::string ansiForMarkup(const std::string& markedUpText);

}  // namespace korvel::cli
