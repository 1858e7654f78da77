/*
 * Carries the update worker's reports to the command line's main thread and to stderr. CliHost
 * turns message boxes and the status and job-done window messages into HostEvents, queued under
 * one mutex; wait hands the main thread the whole queue at once, and interrupt wakes it early.
 * ScreenFollower keeps an absolute position into the worker's screen text, so update and flush
 * print each line once even after the text is cut or cleared. StatusView draws the status either
 * as one terminal line redrawn in place with a progress bar, or, when not on a terminal, as
 * separate lines thinned by StatusLineThrottle.
 */
#include "cli/console.h"

#include <cctype>
#include <chrono>

#include "ui/markup.h"
#include "ui/status_mailbox.h"

namespace korvel::cli {

// The box is printed at once and also queued as a Message event, so the main thread learns of it
// at its next wait; the icon is not used.
void CliHost::showMessage(const std::string& title, const std::string& text, MessageIcon) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back({HostEvent::Message, 0, text});
    arrived_.notify_all();
}

void CliHost::postMessage(WindowHandle, uint32_t message, uintptr_t wParam, intptr_t) {
    HostEvent e{HostEvent::Status, 0, {}};
    if (message == WM_APP_JOBDONE) {
        e.kind = HostEvent::JobDone;
        e.code = static_cast<int>(wParam);
    } else if (message == WM_APP_STATUS) {
        // The mailbox keeps only the newest text, and a job may post two
        // texts within one poll ("connect failed", then the outcome). The
        // worker posts the message right after storing each text, so taking
        // it here, on the worker's thread (the mailbox's only reader in this
        // program), keeps every one of them in order.
        StatusMailbox& mailbox = statusMailbox();
        const char* text = mailbox.acquire();
        if (text) e.text = text;
        mailbox.release();
    } else {
        // Any other window message is dropped without queuing an event.
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
    arrived_.notify_all();
}

std::vector<HostEvent> CliHost::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate returns at once when events are already queued, so none wait for a timeout; an
    // interrupt with an empty queue returns an empty vector, and clearing the flag below makes the
    // next wait block again.
    arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty() || interrupted_; });
    interrupted_ = false;
    std::vector<HostEvent> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

void CliHost::interrupt() {
    std::lock_guard<std::mutex> g(lock_);
    interrupted_ = true;
    arrived_.notify_all();
}

std::string ScreenFollower::shown(const std::string& text, size_t from, size_t to,
                                  const JobContext::TextWindow& window) const {
    // window.first is the absolute position of text[0], so window.first + from is the absolute
    // position of the line's first character; trailing CR and LF are removed, leaving '\n' only as
    // the line end.
    std::string line = text.substr(from, to - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A markup block counts only at the very start of a fresh text.
    if (window.first + from == window.clearedAt && !line.empty() && line[0] == '{') line = stripMarkup(line);
    return line;
}

// printedTo_ is absolute, not an index. Example: window.first 100, printedTo_ 103, text
// "xyzab\ncd\nef": from is 3, giving "ab" then "cd"; printedTo_ becomes 109 and "ef" waits for its
// '\n'.
std::vector<std::string> ScreenFollower::update(const std::string& text, const JobContext::TextWindow& window) {
    std::vector<std::string> lines;
    // Text cut away before it was seen is gone; go on from what is there.
    if (printedTo_ < window.first) printedTo_ = window.first;
    size_t from = static_cast<size_t>(printedTo_ - window.first);
    if (from > text.size()) return lines;  // cannot happen while positions only grow
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        lines.push_back(shown(text, from, i + 1, window));
        from = i + 1;
    }
    // Stored as an absolute position, so when the worker later drops the front of its text and
    // window.first grows, it still points at the same character.
    printedTo_ = window.first + from;
    return lines;
}

bool ScreenFollower::flush(const std::string& text, const JobContext::TextWindow& window, std::string& line) {
    // update moves printedTo_ past every complete line, so only the text after the last '\n' is
    // taken here.
    update(text, window);
    const size_t from = static_cast<size_t>(printedTo_ - window.first);
    if (from >= text.size()) return false;
    line = shown(text, from, text.size(), window);
    // The whole text now counts as printed, even when the line is empty after removing its markup
    // and false is returned.
    printedTo_ = window.first + text.size();
    return !line.empty();
}

// Applies the markup to a fresh ColorState and maps the phase 0 background to bold, black text on
// that colour (SGR 41 to 47); a background not in the switch gives "" and therefore no blinking
// either.
std::string ansiForMarkup(const std::string& markedUpText) {
    ColorState state;
    applyMarkup(state, markedUpText.c_str());
    std::string a;
    switch (state.phase0Background) {
        case kMarkupRed: a = "\033[1;30;41m"; break;
        case kMarkupGreen: a = "\033[1;30;42m"; break;
        case kMarkupYellow: a = "\033[1;30;43m"; break;
        case kMarkupCyan: a = "\033[1;30;46m"; break;
        case kMarkupWhite: a = "\033[1;30;47m"; break;
        default: return "";
    }
    // "0-1": the cells flash between the colour and none.
    if (state.phase1Background != state.phase0Background) a += "\033[5m";
    return a;
}

namespace {
// Digits replaced by one '#' per run: two texts of one shape differ in their numbers only.
std::string shapeOf(const std::string& text, int* percent) {
    std::string shape;
    *percent = -1;
    for (size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            shape += text[i++];
            continue;
        }
        size_t j = i;
        int n = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            // The value stops growing once it reaches 100000, so a long run of digits cannot
            // overflow the int; its shape is still one '#'.
            if (n < 100000) n = n * 10 + (text[j] - '0');
            ++j;
        }
        // Only a run directly followed by '%' is a percentage, and the last such run wins: "copy
        // 12 of 40%" gives shape "copy # of #%" and percent 40.
        if (j < text.size() && text[j] == '%') *percent = n;
        shape += '#';
        i = j;
    }
    return shape;
}

std::string trimmed(const std::string& s) {
    // Only spaces are trimmed; tabs and other blanks stay.
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}
}  // namespace

// lastPercent_ changes only when a line is shown, so steps count from the last printed line.
// Example, last shown "sending 30%": "sending 35%" is held back, "sending 40%" is shown, a drop to
// "sending 20%" is shown, and 100 is shown once. The same percentage with other numbers changed is
// held back.
bool StatusLineThrottle::pass(const std::string& text) {
    if (any_ && text == lastText_) return false;
    int percent = -1;
    const std::string shape = shapeOf(text, &percent);
    const bool statusChanged = !any_ || shape != lastShape_;
    bool show = statusChanged;
    if (!statusChanged) {
        if (percent < 0) {
            show = true;  // other numbers in a text that does not count
        } else {
            show = percent != lastPercent_ && (percent >= lastPercent_ + 10 || percent < lastPercent_ || percent == 100);
        }
    }
    if (!show) return false;
    any_ = true;
    lastShape_ = shape;
    lastPercent_ = percent;
    lastText_ = text;
    return true;
}

void StatusView::setStatus(const std::string& markedUpText) {
    const std::string text = stripMarkup(markedUpText);
    // Without a terminal there is no live line: each trimmed, non-empty text that passes the
    // throttle becomes a line of its own.
    if (!terminal_) {
        const std::string line = trimmed(text);
        if (line.empty() || !throttle_.pass(line)) return;
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        return;
    }
    text_ = text;
    ansi_ = colour_ ? ansiForMarkup(markedUpText) : "";
    redraw();
}

void StatusView::setProgress(int32_t percent) {
    // Values above 100 are capped; a negative value is stored as it is and leaves the bar out of
    // the next redraw.
    if (percent > 100) percent = 100;
    if (percent == progress_) return;
    progress_ = percent;
    if (terminal_) redraw();
}

void StatusView::redraw() {
    // "\r\033[K" returns to the first column and erases the line, so a shorter new text leaves
    // nothing of the old one behind.
    std::string line = "\r\033[K";
    if (!ansi_.empty()) {
        line += ansi_ + text_ + "\033[0m";
    } else {
        line += text_;
    }
    if (progress_ >= 0) {
        constexpr int kWidth = 30;
        // Example: 40 percent fills 40 * 30 / 100 = 12 cells with '#' and 18 with '.'.
        const int filled = progress_ * kWidth / 100;
        line += " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + std::to_string(progress_) + "%";
    }
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
}

void StatusView::hide() {
    // The line is erased but drawn_ stays true, so show can draw it again.
    if (!terminal_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
}

void StatusView::show() {
    if (terminal_ && drawn_) redraw();
}

void StatusView::finish() {
    if (!terminal_ || !drawn_) return;
    // The bar is dropped, the last status drawn and a newline written; with drawn_ false, hide and
    // show do nothing until the next redraw.
    progress_ = -1;
    redraw();
    std::fputs("\n", out_);
    std::fflush(out_);
    drawn_ = false;
}

}  // namespace korvel::cli
