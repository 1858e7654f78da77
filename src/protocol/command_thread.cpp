#include "protocol/command_thread.h"

#include <cstdio>

#include "channel/clock.h"
#include "channel/thread_exception.h"

namespace korvel {

CommandThread::CommandThread(std::unique_ptr<ByteLink> link, StatusSink& status, Host* host)
    : job_(status, host), link_(std::move(link)) {}

CommandThread::~CommandThread() {
    // The derived class stops the thread in its own destructor, while the
    // jobs' members still exist; here only the link is left to stop.
    stop(3000);
}

bool CommandThread::start() {
    link_->markTransmitIdle();
    {
        LockGuard g(queueLock_);
        if (!thread_) {
            thread_ = std::make_unique<Thread>();
            if (!thread_->start([this] { return threadProcedure(); })) {
                thread_.reset();
                return false;
            }
        }
    }
    return idleEvent_.wait(3000);
}

int32_t CommandThread::threadProcedure() {
    int32_t code = 0;
    try {
        threadMain();
    } catch (CThreadExeption* e) {
        // The link was stopped under a blocked job: the thread ends here.
        code = e->exitCode();
        delete e;
    }
    lastExitCode_.store(code);
    return code;
}

bool CommandThread::threadRunning() { return threadAlive(); }

bool CommandThread::restartEndedThread() {
    {
        LockGuard g(queueLock_);
        // A stopped worker runs nothing more.
        if (stopEvent_.isSet()) return false;
        if (!thread_ || thread_->running()) return true;
        thread_->join(0);
        thread_.reset();
    }
    return start();
}

bool CommandThread::threadAlive() {
    LockGuard g(queueLock_);
    return thread_ && thread_->running();
}

void CommandThread::threadMain() {
    {
        LockGuard g(queueLock_);
        job_.interruptLevel.store(0);
    }
    idleEvent_.set();
    for (;;) {
        {
            LockGuard g(queueLock_);
            job_.stopRequested.store(false);
            job_.interruptLevel.store(0);
        }
        const WorkSignal w = waitForWork(kInfinite);
        if (w == WorkSignal::Stop) {
            currentCommand_.store(kCmdNone);
            break;
        }
        if (w != WorkSignal::Command) {
            idleEvent_.set();
            continue;
        }
        const int32_t cmd = currentCommand_.load();
        if (cmd == kCmdNone) break;
        if (cmd == kCmdReset) {
            idleEvent_.set();
            continue;
        }
        {
            LockGuard g(queueLock_);
            portName_ = activePort_;
            baudRate_ = activeBaud_;
        }
        const PrepareResult r = prepare();
        if (r == PrepareResult::PortNotOpened) {
            finishCommand();
            idleEvent_.set();
            continue;
        }
        if (r != PrepareResult::Ready) {
            // The link could not start: the thread ends without its exit
            // steps, but not silently; the next command starts it again.
            onLinkStartFailed(cmd);
            currentCommand_.store(kCmdNone);
            idleEvent_.set();
            return;
        }
        runCommand(cmd);
        startNextOrIdle();
        finishCommand();
    }
    job_.resetProgress(0);
    link_->stopLink();
}

WorkSignal CommandThread::waitForWork(uint32_t timeoutMs) {
    switch (waitForEither(stopEvent_, commandEvent_, timeoutMs)) {
        case 0: return WorkSignal::Stop;
        case 1: return WorkSignal::Command;
        default: return WorkSignal::TimedOut;
    }
}

PrepareResult CommandThread::prepare() {
    job_.resetProgress(-1);
    bool need = needsPort(currentCommand_.load());
    if (need && link_->isOpen() && link_->portName() == portName_ && link_->baudRate() == baudRate_) need = false;
    if (need) {
        const PrepareResult r = openDevicePort();
        if (r != PrepareResult::Ready) return r;
    }
    link_->resetTransmitTotal();
    return PrepareResult::Ready;
}

PrepareResult CommandThread::openDevicePort() {
    if (!link_->configureAndOpen(portName_, baudRate_, 'N', 8, 1)) {
        char text[512];
        std::snprintf(text, sizeof text, "can't open port '%s' at %u Bd", portName_.c_str(), baudRate_);
        job_.host().showMessage("KorvelUpdate", text, MessageIcon::Exclamation);
        portOpen_.store(false);
        return PrepareResult::PortNotOpened;
    }
    if (!link_->startLink()) return PrepareResult::LinkNotStarted;
    portOpen_.store(true);
    return PrepareResult::Ready;
}

void CommandThread::closeDevicePort() {
    portOpen_.store(false);
    link_->stopLink();
}

void CommandThread::finishCommand() {
    // The port stays open only for a next command that needs it.
    if (portOpen_.load() && !needsPort(currentCommand_.load())) closeDevicePort();
    job_.hideProgress();
}

void CommandThread::setRequestedPort(const std::string& port) {
    LockGuard g(queueLock_);
    requestedPort_ = port;
}

std::string CommandThread::requestedPort() {
    LockGuard g(queueLock_);
    return requestedPort_;
}

bool CommandThread::postCommand(int32_t command, int32_t argument) {
    // A command without a job is refused before it can interrupt a running one.
    if (!hasHandler(command)) return false;
    // A command must never wait in the queue of a thread that has ended.
    if (!restartEndedThread()) {
        onThreadGone(command);
        return false;
    }
    {
        LockGuard g(queueLock_);
        if (readIndex_ >= kQueueSize) readIndex_ = 0;
        if (writeIndex_ >= kQueueSize) writeIndex_ = 0;
        const int next = (writeIndex_ + 1) % kQueueSize;
        if (next == readIndex_) return false;
        QueueEntry& e = queue_[writeIndex_];
        e.command = command;
        e.argument = argument;
        e.port = requestedPort_;
        e.baud = requestedBaud_;
        writeIndex_ = next;
    }
    return dispatchNext(false);
}

bool CommandThread::dispatchNext(bool fromWorker) {
    QueueLock lock(queueLock_);
    if (readIndex_ >= kQueueSize) readIndex_ = 0;
    if (writeIndex_ >= kQueueSize) writeIndex_ = 0;
    if (readIndex_ == writeIndex_) return false;
    const QueueEntry entry = queue_[readIndex_];
    readIndex_ = (readIndex_ + 1) % kQueueSize;
    // The worker itself starts its next command straight away; anyone else
    // waits until the running one has ended (the entry is dropped if not).
    if (!fromWorker && !waitIdle(entry.command, 10000, lock)) return false;
    activePort_ = entry.port;
    activeBaud_ = entry.baud;
    return startCommand(entry.command, entry.argument);
}

bool CommandThread::startNextOrIdle() {
    if (dispatchNext(true)) return false;
    LockGuard g(queueLock_);
    idleEvent_.set();
    currentCommand_.store(kCmdNone);
    return true;
}

bool CommandThread::startCommand(int32_t command, int32_t argument) {
    if (!hasHandler(command)) return false;
    currentCommand_.store(command);
    argument_.store(argument);
    idleEvent_.reset();
    commandEvent_.set();
    return true;
}

bool CommandThread::waitIdle(int32_t command, uint32_t timeoutMs, QueueLock& lock) {
    MillisecondClock clock;
    clock.setDeadline(timeoutMs);
    if (idleEvent_.isSet()) return true;
    // A command that has not polled for a stop yet is not interrupted,
    // except by commands 0 and 1.
    if (command > kCmdReset && job_.interruptLevel.load() <= static_cast<uint32_t>(command)) return false;
    for (;;) {
        job_.stopRequested.store(true);
        lock.unlock();
        sleepUnless(idleEvent_, 50);
        lock.lock();
        if (idleEvent_.isSet()) break;
        // A thread that has ended never becomes idle again.
        if (!thread_ || !thread_->running()) break;
        if (clock.remainingMs() == 0) break;
    }
    return idleEvent_.isSet();
}

void CommandThread::abort() {
    bool idle = false;
    {
        QueueLock lock(queueLock_);
        readIndex_ = writeIndex_ = 0;
        idle = waitIdle(kCmdReset, 10000, lock);
    }
    if (idle) resetStatus();
}

StopResult CommandThread::stop(uint32_t timeoutMs) {
    Thread* t = nullptr;
    {
        LockGuard g(queueLock_);
        t = thread_.get();
    }
    if (t) abort();
    link_->stopLink();
    portOpen_.store(false);
    stopEvent_.set();
    if (!t) return StopResult::NoThread;
    StopResult result = StopResult::Ended;
    if (!t->join(timeoutMs)) {
        t->forceEnd(3);
        lastExitCode_.store(3);
        result = StopResult::CutOff;
    }
    LockGuard g(queueLock_);
    if (result == StopResult::CutOff) {
        // A cut-off thread may still run on some platforms and touch its
        // thread object: leave that object alive rather than free it under it.
        (void)thread_.release();
    } else {
        thread_.reset();
    }
    return result;
}

}  // namespace korvel
