// A background thread that runs numbered commands one at a time, opening the
// device link around the commands that need it, and that can be interrupted
// cooperatively (a stop flag every line read polls) or shut down with a
// bounded wait. The update worker derives from it and binds the commands to
// their jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/byte_link.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/job_context.h"

namespace korvel {

class StatusMailbox;

class CommandThread {
public:
    // link must not be null; mailbox receives the status texts.
    CommandThread(std::unique_ptr<ByteLink> link, StatusMailbox& mailbox);
    virtual ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Starts the thread and waits up to 3000 ms until it is idle.
    bool start();
    // Interrupts the running command, stops the link and ends the thread.
    // 1: no thread existed; 2: it ended in time; 3: it was cut off.
    virtual int stop(uint32_t timeoutMs);
    // Interrupts the running command and waits up to 10 s for idle.
    virtual void abort();

    JobContext& job() { return job_; }
    const JobContext& job() const { return job_; }
    // True while no command runs (or is being started).
    bool isIdle() const { return idleEvent_.isSet(); }
    // True while the worker thread exists and runs.
    bool threadRunning();
    // The exit code of an ended thread (0 normal end, 3 stopped in a channel wait).
    int32_t threadExitCode() const { return lastExitCode_.load(); }

protected:
    // Commands of every command thread.
    static constexpr int32_t kCmdNone = 0;
    static constexpr int32_t kCmdResetBase = 1;

    virtual uint32_t stopTimeout() const { return 5000; }
    virtual bool hasHandler(int32_t command) const = 0;
    // Runs the command's handler; 3 when there is none.
    virtual int runCommand(int32_t command) = 0;
    virtual bool needsPort(int32_t command) const { return command != 0 && command != 1; }
    bool releasesPort(int32_t command) const { return !needsPort(command); }
    virtual bool canStart() { return true; }
    virtual void threadMain();
    virtual void onThreadStart() {}
    virtual void onThreadEnd() { job_.resetProgress(0); }
    virtual void onThreadExit() { link_->stopLink(); }
    // 0: stop; 1: command; -1: time-out.
    virtual int waitForWork(uint32_t timeoutMs);
    // 0 ready; 1 the port could not be opened; 2 the link could not start.
    virtual int prepare();
    virtual bool startNextOrIdle();
    virtual void finishCommand();
    virtual int preparePort() { return 0; }
    virtual int openDevicePort();
    virtual int closeDevicePort();
    virtual void resetStatus() { job_.setStatus("%s", ""); }
    // The link of command could not be started; the thread ends after this.
    virtual void onLinkStartFailed(int32_t /*command*/) {}
    // A thread that ended by itself (its link failed to start), and was not
    // stopped, is started again so that later commands run. False when the
    // thread has ended and does not run again.
    bool restartEndedThread();

    // Waits until the worker is idle, interrupting a command that has
    // already polled for a stop (and any command for c 0 and 1). Returns
    // holding queueLock_, whatever the result.
    bool waitIdle(int32_t command, uint32_t timeoutMs);
    // Hands the idle thread a new current command.
    bool startCommand(int32_t command, int32_t argument);

    ByteLink& link() { return *link_; }
    int32_t currentCommand() const { return currentCommand_.load(); }
    int32_t currentArgument() const { return argument_.load(); }

    std::unique_ptr<ByteLink> link_;
    JobContext job_;

    // What the link is opened with (worker thread).
    std::string portName_ = "COM1";
    uint32_t baudRate_ = 9600;
    // The port of the command being started (under queueLock_).
    std::string activePort_ = "COM1";
    uint32_t activeBaud_ = 9600;

    RecursiveLock queueLock_;
    Event idleEvent_{Event::Reset::Manual, false};
    Event commandEvent_{Event::Reset::Auto, false};
    Event stopEvent_{Event::Reset::Manual, false};
    std::atomic<bool> portOpen_{false};

private:
    int32_t threadProcedure();
    bool threadAlive();

    std::atomic<int32_t> currentCommand_{0};
    std::atomic<int32_t> argument_{0};
    std::unique_ptr<Thread> thread_;  // under queueLock_
    std::atomic<int32_t> lastExitCode_{0};
};

}  // namespace korvel
