#include "protocol/update_worker.h"

#include "app/program_path.h"
#include "app/settings.h"
#include "channel/make_channel.h"
#include "protocol/frame_link.h"
#include "protocol/package_job.h"
#include "protocol/update_job.h"
#include "ui/status_mailbox.h"

namespace korvel {

UpdateWorker::UpdateWorker(std::unique_ptr<ByteLink> link, StatusMailbox* mailbox, const Settings* settings)
    : CommandThread(link ? std::move(link) : makeChannel(), mailbox ? *mailbox : statusMailbox()),
      settings_(settings ? *settings : korvel::settings()),
      package_(std::make_unique<UpdatePackage>()),
      frames_(std::make_unique<FrameLink>(*link_, job_, false)) {}

UpdateWorker::~UpdateWorker() {
    // The thread runs jobs on this object's members: end it while they exist.
    stop(3000);
}

void UpdateWorker::setRequestedPort(const std::string& port) {
    LockGuard g(queueLock_);
    requestedPort_ = port;
}

std::string UpdateWorker::requestedPort() {
    LockGuard g(queueLock_);
    return requestedPort_;
}

bool UpdateWorker::hasHandler(int32_t command) const {
    return command == kCmdReset || command == kCmdLoadPackage || command == kCmdUpdate;
}

int UpdateWorker::runCommand(int32_t command) {
    switch (command) {
        case kCmdReset:
            resetStatus();
            return 0;
        case kCmdLoadPackage:
            loadPackageJob();
            return 0;
        case kCmdUpdate:
            runUpdate();
            return 0;
        default:
            return 3;
    }
}

bool UpdateWorker::needsPort(int32_t command) const {
    if (command == 0 || command == kCmdReset || command == kCmdLoadPackage) return false;
    // An update that will only reload a changed package file, or that has no
    // loaded package to send, does not touch the device: no port for it.
    if (command == kCmdUpdate) return package_->loaded && !packageFileChanged();
    return true;
}

bool UpdateWorker::packageFileChanged() const {
    const std::string& file = settings_.packageFile;
    if (file.empty()) return false;
    return fileModificationTime(file) != package_->packageFileTime;
}

bool UpdateWorker::postCommand(int32_t command, int32_t argument) {
    // A command without a job is refused before it can interrupt a running one.
    if (!hasHandler(command)) return false;
    // A command must never wait in the queue of a thread that has ended.
    if (!restartEndedThread()) {
        if (command == kCmdUpdate) {
            job_.setFailureReason("update: the worker thread has ended");
            job_.postJobDone(kUpdateFailed);
        }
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

bool UpdateWorker::dispatchNext(bool fromWorker) {
    queueLock_.lock();
    if (readIndex_ >= kQueueSize) readIndex_ = 0;
    if (writeIndex_ >= kQueueSize) writeIndex_ = 0;
    if (readIndex_ == writeIndex_) {
        queueLock_.unlock();
        return false;
    }
    const QueueEntry entry = queue_[readIndex_];
    readIndex_ = (readIndex_ + 1) % kQueueSize;
    if (!fromWorker) {
        queueLock_.unlock();
        if (!waitIdle(entry.command, 10000)) {  // returns holding queueLock_
            queueLock_.unlock();
            return false;
        }
    }
    activePort_ = entry.port;
    activeBaud_ = entry.baud;
    const bool started = startCommand(entry.command, entry.argument);
    queueLock_.unlock();
    return started;
}

bool UpdateWorker::startNextOrIdle() {
    if (dispatchNext(true)) return false;
    return CommandThread::startNextOrIdle();
}

void UpdateWorker::finishCommand() { CommandThread::finishCommand(); }

int UpdateWorker::openDevicePort() {
    {
        LockGuard g(queueLock_);
        portName_ = activePort_;
        baudRate_ = activeBaud_;
    }
    return CommandThread::openDevicePort();
}

void UpdateWorker::onLinkStartFailed(int32_t command) {
    if (command != kCmdUpdate) return;
    job_.setFailureReason("wake-up: the link to '" + portName_ + "' could not be started");
    job_.hideProgress();
    job_.setStatus("%s", kStatusFailed);
    job_.postJobDone(kUpdateFailed);
}

void UpdateWorker::abort() {
    {
        LockGuard g(queueLock_);
        readIndex_ = writeIndex_ = 0;
    }
    CommandThread::abort();
}

void UpdateWorker::loadPackageJob() {
    loadPackage(*package_, job_, programFilePath(), settings_.packageFile, settings_.verboseLevel);
}

}  // namespace korvel
