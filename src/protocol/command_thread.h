// A background thread that runs numbered commands from a small queue, one at
// a time, opening the device link around the commands that need it. A
// running command can be interrupted cooperatively (a stop flag every line
// read polls), and the thread shut down with a bounded wait. The update
// worker derives from it and binds the commands to their jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/byte_link.h"
#include "platform/host.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/job_context.h"
#include "protocol/status_sink.h"

namespace korvel {

// What stop found.
enum class StopResult {
    NoThread = 1,  // the thread was never started (or already stopped)
    Ended = 2,     // it ended within the time-out
    CutOff = 3,    // it did not, and was ended by force
};

// How a command's start went.
enum class PrepareResult {
    Ready,           // the link is open as the command needs it
    PortNotOpened,   // the port could not be opened: the command does not run
    LinkNotStarted,  // the link's loops did not start: the thread ends
};

// What woke the idle thread.
enum class WorkSignal { Stop, Command, TimedOut };

class CommandThread {
public:
    // Commands every command thread knows.
    static constexpr int32_t kCmdNone = 0;
    // Interrupts the running command and goes idle.
    static constexpr int32_t kCmdReset = 1;
    // Ring of queued commands; one slot stays free, so at most 9 wait.
    static constexpr int kQueueSize = 10;

    // link must not be null. Status texts go to status; message boxes and
    // the job-done message go to host (null: the process's host).
    CommandThread(std::unique_ptr<ByteLink> link, StatusSink& status, Host* host);
    virtual ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Starts the thread and waits up to 3000 ms until it is idle.
    bool start();
    // Interrupts the running command, stops the link and ends the thread.
    StopResult stop(uint32_t timeoutMs);
    // Empties the queue, interrupts the running command and waits up to 10 s for idle.
    void abort();

    // Queues a command and tries to start it. False when the queue is full,
    // the command has no handler, or a running command could not be
    // interrupted within 10 s.
    bool postCommand(int32_t command, int32_t argument = 0);
    // Port name for the commands queued from now on (every link runs at 9600 Bd).
    void setRequestedPort(const std::string& port);
    std::string requestedPort();

    JobContext& job() { return job_; }
    const JobContext& job() const { return job_; }
    // True while no command runs (or is being started).
    bool isIdle() const { return idleEvent_.isSet(); }
    // True while the worker thread exists and runs.
    bool threadRunning();
    // The exit code of an ended thread (0 normal end, 3 stopped in a channel wait).
    int32_t threadExitCode() const { return lastExitCode_.load(); }

protected:
    // The commands the derived class binds to jobs (kCmdReset included).
    virtual bool hasHandler(int32_t command) const = 0;
    // Whether command needs the link open (worker thread).
    virtual bool needsPort(int32_t command) const = 0;
    // Runs the command's job (worker thread); never kCmdNone or kCmdReset.
    virtual void runCommand(int32_t command) = 0;
    // The link of command could not be started; the thread ends after this.
    virtual void onLinkStartFailed(int32_t command) = 0;
    // command was posted after the thread was stopped: it never runs.
    virtual void onThreadGone(int32_t command) = 0;

    ByteLink& link() { return *link_; }
    // The port the running command's link was opened on (worker thread).
    const std::string& portName() const { return portName_; }
    // Clears the status line.
    void resetStatus() { job_.setStatus("%s", ""); }

    JobContext job_;

private:
    using QueueLock = std::unique_lock<RecursiveLock>;

    int32_t threadProcedure();
    void threadMain();
    WorkSignal waitForWork(uint32_t timeoutMs);
    PrepareResult prepare();
    PrepareResult openDevicePort();
    void closeDevicePort();
    void finishCommand();
    // Starts the next queued command, or marks the thread idle (true).
    bool startNextOrIdle();
    // Takes the next queued command and starts it; from the user-interface
    // side first waits for the worker to become idle.
    bool dispatchNext(bool fromWorker);
    // Waits, with lock held by the caller, until the worker is idle,
    // interrupting a command that has already polled for a stop (and any
    // command for commands 0 and 1). The lock is let go while it sleeps.
    bool waitIdle(int32_t command, uint32_t timeoutMs, QueueLock& lock);
    // Hands the idle thread a new current command (under queueLock_).
    bool startCommand(int32_t command, int32_t argument);
    // A thread that ended by itself (its link failed to start), and was not
    // stopped, is started again so that later commands run. False when the
    // thread has ended and does not run again.
    bool restartEndedThread();
    bool threadAlive();

    std::unique_ptr<ByteLink> link_;

    // What the link is opened with (worker thread).
    std::string portName_ = "COM1";
    uint32_t baudRate_ = 9600;

    struct QueueEntry {
        int32_t command = 0;
        int32_t argument = 0;
        std::string port;
        uint32_t baud = 9600;
    };

    // queueLock_ guards the queue, the requested and the active port, the
    // thread object, and the stop-flag writes of the command loop.
    RecursiveLock queueLock_;
    QueueEntry queue_[kQueueSize];
    int readIndex_ = 0;
    int writeIndex_ = 0;
    std::string requestedPort_ = "COM1";
    uint32_t requestedBaud_ = 9600;
    // The port of the command being started.
    std::string activePort_ = "COM1";
    uint32_t activeBaud_ = 9600;
    std::unique_ptr<Thread> thread_;

    Event idleEvent_{Event::Reset::Manual, false};
    Event commandEvent_{Event::Reset::Auto, false};
    Event stopEvent_{Event::Reset::Manual, false};
    std::atomic<bool> portOpen_{false};
    std::atomic<int32_t> currentCommand_{0};
    std::atomic<int32_t> argument_{0};
    std::atomic<int32_t> lastExitCode_{0};

    friend class UpdateWorkerTestAccess;
};

}  // namespace korvel
