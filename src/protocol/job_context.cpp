/*
 * Backs JobContext for two threads: the worker appends text and sets progress and status, and the
 * user-interface thread takes them. textLock_ guards the text and its positions, and atomic flags
 * tell the reader that something changed. Positions count characters since construction: textEnd_
 * only grows, while cuts and clears move textFirst_ forward.
 */
#include "protocol/job_context.h"

#include <cstdio>
#include <vector>


namespace korvel {
namespace {

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The length is measured on a copy, since a va_list consumed by one vsnprintf cannot be
    // reused. The second call writes n characters plus the terminator into n+1 bytes. Zero length
    // or an error gives an empty string.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

}  // namespace

JobContext::JobContext(StatusSink& status, Host* host) : status_(status), host_(host) {}

void JobContext::setStatus(const char* format, ...) {
    va_list args;
    va_start(args, format);
    status_.vPostStatus(format, args);
    va_end(args);
}

void JobContext::clearText() {
    std::lock_guard<std::mutex> lk(textLock_);
    screenText_.clear();
    // All three positions meet at textEnd_, so a reader sees clearedAt move and knows the earlier
    // text is gone.
    textFirst_ = clearedAt_ = textEnd_;
    textChanged_.store(true);
}

void JobContext::printText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintText(format, args);
    va_end(args);
}

void JobContext::vprintText(const char* format, va_list args) {
    std::string piece = vformat(format, args);  // formatted outside the lock
    std::lock_guard<std::mutex> lk(textLock_);
    screenText_ += piece;
    textEnd_ += piece.size();
    textChanged_.store(true);
}

void JobContext::appendText(const std::string& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lk(textLock_);
    screenText_ += text;
    textEnd_ += text.size();
    textChanged_.store(true);
}

int32_t JobContext::setProgress(uint32_t done, uint32_t total, const char* statusFormat) {
    // For example, done 3 and total 7 give 300/7 = 42. The 64-bit product keeps done*100 from
    // wrapping for large counts.
    const int32_t percent = (total != 0 && done <= total)
                                ? static_cast<int32_t>(static_cast<uint64_t>(done) * 100u / total)
                                : 100;
    // The flag is raised only when the percent actually changes, so repeated calls at one percent
    // cause no redraw.
    if (progress_.load() != percent) {
        progress_.store(percent);
        progressChanged_.store(true);
    }
    if (statusFormat) status_.PostStatus(statusFormat, static_cast<unsigned>(percent));
    return percent;
}

void JobContext::hideProgress() {
    if (progress_.load() != -1) {
        progress_.store(-1);
        progressChanged_.store(true);
    }
}

bool JobContext::pollStop() {
    interruptLevel.store(0xFFFF);
    return stopRequested.load();
}

void JobContext::postJobDone(JobResult code) {
    host().postMessage(host().mainWindow(), WM_APP_JOBDONE, static_cast<uintptr_t>(code), 0);
}

void JobContext::setFailureReason(const std::string& reason) {
    std::lock_guard<std::mutex> lk(reasonLock_);
    failureReason_ = reason;
}

std::string JobContext::failureReason() const {
    std::lock_guard<std::mutex> lk(reasonLock_);
    return failureReason_;
}

std::string JobContext::takeText(int n) { return takeText(n, nullptr); }

std::string JobContext::takeText(int n, TextWindow* window) {
    std::lock_guard<std::mutex> lk(textLock_);
    const size_t len = screenText_.size();
    // The loop walks back counting newlines and cuts just after the one that leaves n lines. For
    // "a\nb\n" with n 1 it keeps "b\n". For "ab\ncd" with n 1 the unfinished line takes the count,
    // and "cd" is kept. With too few newlines nothing is cut.
    if (len > 2 && screenText_[len - 1] != '\n' && screenText_[len - 2] != '\n') --n;
    for (size_t i = len; i-- > 0;) {
        if (screenText_[i] != '\n') continue;
        if (n == 0) {
            screenText_.erase(0, i + 1);
            textFirst_ += i + 1;
            break;
        }
        --n;
    }
    textChanged_.store(false);
    if (window) {
        window->first = textFirst_;
        window->clearedAt = clearedAt_;
    }
    return screenText_;
}

int32_t JobContext::takeProgress() {
    // The flag is cleared before the value is read, so a change landing in between is either read
    // now or flagged again.
    progressChanged_.store(false);
    return progress_.load();
}

}  // namespace korvel
