// Where the protocol's status texts go. The protocol knows nothing of the
// user interface that shows them: the dialog's mailbox implements this, and
// so can any front-end (or test) that wants the texts. Screen text and
// progress are not pushed: they wait in the job context until polled.
#pragma once

#include <cstdarg>

namespace korvel {

class StatusSink {
public:
    virtual ~StatusSink() = default;

    // Takes one status text, formatted printf-style; it may begin with the
    // status markup ("{Yb}"). Called from the thread that runs a job.
    virtual void vPostStatus(const char* format, va_list args) = 0;

    void PostStatus(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        va_list args;
        va_start(args, format);
        vPostStatus(format, args);
        va_end(args);
    }
};

}  // namespace korvel
