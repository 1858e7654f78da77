#include "protocol/command_thread.h"

#include <cstdio>

#include "channel/clock.h"
#include "channel/thread_exception.h"
#include "platform/host.h"

namespace korvel {

CommandThread::CommandThread(std::unique_ptr<ByteLink> link, StatusMailbox& mailbox)
    : link_(std::move(link)), job_(mailbox) {}

CommandThread::~CommandThread() {
    // Derived classes stop the thread in their own destructor, while their
    // members still exist; this is the fallback for a bare command thread.
    stop(3000);
}

bool CommandThread::start() {
    canStart();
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
    onThreadStart();
    idleEvent_.set();
    for (;;) {
        {
            LockGuard g(queueLock_);
            job_.stopRequested.store(false);
            job_.interruptLevel.store(0);
        }
        const int w = waitForWork(kInfinite);
        if (w == 0) {
            currentCommand_.store(0);
            break;
        }
        if (w != 1) {
            idleEvent_.set();
            continue;
        }
        const int32_t cmd = currentCommand_.load();
        if (cmd == 0) break;
        if (cmd == 1) {
            idleEvent_.set();
            continue;
        }
        {
            LockGuard g(queueLock_);
            portName_ = activePort_;
            baudRate_ = activeBaud_;
        }
        const int r = prepare();
        if (r == 1) {
            finishCommand();
            idleEvent_.set();
            continue;
        }
        if (r != 0) {
            // The link could not start: the thread ends without its exit
            // steps, but not silently; the next command starts it again.
            onLinkStartFailed(cmd);
            currentCommand_.store(0);
            idleEvent_.set();
            return;
        }
        runCommand(cmd);
        startNextOrIdle();
        finishCommand();
    }
    onThreadEnd();
    onThreadExit();
}

int CommandThread::waitForWork(uint32_t timeoutMs) {
    return waitForEither(stopEvent_, commandEvent_, timeoutMs);
}

int CommandThread::prepare() {
    job_.resetProgress(-1);
    bool need = needsPort(currentCommand_.load());
    if (need && link_->isOpen() && link_->portName() == portName_ && link_->baudRate() == baudRate_) need = false;
    int r = preparePort();
    if (r != 0) return r;
    if (need) {
        r = openDevicePort();
        if (r != 0) return r;
    }
    link_->resetTransmitTotal();
    return 0;
}

int CommandThread::openDevicePort() {
    if (!link_->configureAndOpen(portName_, baudRate_, 'N', 8, 1)) {
        char text[512];
        std::snprintf(text, sizeof text, "can't open port '%s' at %u Bd", portName_.c_str(), baudRate_);
        host().showMessage("KorvelUpdate", text, MessageIcon::Exclamation);
        portOpen_.store(false);
        return 1;
    }
    if (!link_->startLink()) return 2;
    portOpen_.store(true);
    return 0;
}

int CommandThread::closeDevicePort() {
    portOpen_.store(false);
    return link_->stopLink() ? 0 : 2;
}

void CommandThread::finishCommand() {
    if (portOpen_.load() && releasesPort(currentCommand_.load())) closeDevicePort();
    job_.hideProgress();
}

bool CommandThread::startNextOrIdle() {
    LockGuard g(queueLock_);
    idleEvent_.set();
    currentCommand_.store(0);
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

bool CommandThread::waitIdle(int32_t command, uint32_t timeoutMs) {
    MillisecondClock clock;
    clock.setDeadline(timeoutMs);
    queueLock_.lock();
    if (idleEvent_.isSet()) return true;
    // A command that has not polled for a stop yet is not interrupted,
    // except by commands 0 and 1.
    if (command > 1 && job_.interruptLevel.load() <= static_cast<uint32_t>(command)) return false;
    for (;;) {
        job_.stopRequested.store(true);
        queueLock_.unlock();
        sleepUnless(idleEvent_, 50);
        queueLock_.lock();
        if (idleEvent_.isSet()) break;
        // A thread that has ended never becomes idle again.
        if (!thread_ || !thread_->running()) break;
        if (clock.remainingMs() == 0) break;
    }
    return idleEvent_.isSet();
}

void CommandThread::abort() {
    const bool idle = waitIdle(kCmdResetBase, 10000);
    queueLock_.unlock();
    if (idle) resetStatus();
}

int CommandThread::stop(uint32_t timeoutMs) {
    Thread* t = nullptr;
    {
        LockGuard g(queueLock_);
        t = thread_.get();
    }
    if (t) abort();
    link_->stopLink();
    portOpen_.store(false);
    stopEvent_.set();
    if (!t) return 1;
    int result = 2;
    if (!t->join(timeoutMs)) {
        t->forceEnd(3);
        lastExitCode_.store(3);
        result = 3;
    }
    LockGuard g(queueLock_);
    if (result == 3) {
        // A cut-off thread may still run on some platforms and touch its
        // thread object: leave that object alive rather than free it under it.
        (void)thread_.release();
    } else {
        thread_.reset();
    }
    return result;
}

}  // namespace korvel
