// What a job on the worker thread uses to reach the user and to learn that
// it should stop: the screen text, the status line, the progress value, the
// stop flag and the job-done message. The update worker embeds one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define KORVEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KORVEL_PRINTF(fmt, args)
#endif

#include "platform/host.h"
#include "protocol/status_sink.h"

namespace korvel {

// Result codes of a job, carried by WM_APP_JOBDONE.
enum JobResult : int {
    kUpdateSuccessful = 0,
    kUpdateFailed = 1,
    kNoUpdatePossible = 2,
    kPackageLoaded = 5,
    kNoUpdateData = 6,
};

class JobContext {
public:
    // Status texts go to status; the job-done message goes to the main
    // window of host, or of the process's host (looked up at each use) when
    // host is null.
    explicit JobContext(StatusSink& status, Host* host = nullptr);

    // Where this job's messages go.
    Host& host() const { return host_ ? *host_ : korvel::host(); }

    // Worker thread.
    void setStatus(const char* format, ...) KORVEL_PRINTF(2, 3);
    void clearText();
    void printText(const char* format, ...) KORVEL_PRINTF(2, 3);
    void vprintText(const char* format, va_list args);
    // Appends a ready-made text; an empty one changes nothing.
    void appendText(const std::string& text);
    // Sets the progress to done*100/total (100 when total is 0 or done is
    // above it); with a text, posts it as a status format whose one unsigned
    // conversion receives the percent. Returns the percent.
    int32_t setProgress(uint32_t done, uint32_t total, const char* statusFormat = nullptr);
    void hideProgress();
    // Marks the job as having polled (it may now be interrupted) and returns
    // whether a stop was requested.
    bool pollStop();
    // Posts WM_APP_JOBDONE with code to the host's main window.
    void postJobDone(JobResult code);
    // Why the running job failed, as "step: what happened"; empty while it
    // has not failed. Readable from any thread once the job is done.
    void setFailureReason(const std::string& reason);
    std::string failureReason() const;

    // User-interface thread.
    bool textChanged() const { return textChanged_.load(); }
    // The retained screen text, cut back permanently to its last n lines (an
    // unfinished last line counts as one); clears the changed flag.
    std::string takeText(int n);
    // Where a taken text stands in everything ever printed: positions count
    // characters appended since construction, so a reader that keeps its own
    // record can tell new text from text it has seen, across cuts and clears.
    struct TextWindow {
        uint64_t first = 0;      // position of the returned text's first character
        uint64_t clearedAt = 0;  // position of the last clearText (a new text began there)
    };
    std::string takeText(int n, TextWindow* window);
    bool progressChanged() const { return progressChanged_.load(); }
    int32_t takeProgress();
    int32_t progress() const { return progress_.load(); }

    // Owned by the worker's command loop.
    std::atomic<bool> stopRequested{false};
    std::atomic<uint16_t> interruptLevel{0};
    // Sets the progress without touching the changed flag (command start, thread end).
    void resetProgress(int32_t value) { progress_.store(value); }

private:
    StatusSink& status_;
    Host* const host_;
    std::mutex textLock_;
    std::string screenText_;
    uint64_t textEnd_ = 0;    // position after the last character appended
    uint64_t textFirst_ = 0;  // position of screenText_[0]
    uint64_t clearedAt_ = 0;
    std::atomic<bool> textChanged_{false};
    mutable std::mutex reasonLock_;
    std::string failureReason_;
    std::atomic<int32_t> progress_{-1};
    std::atomic<bool> progressChanged_{true};
};

}  // namespace korvel
