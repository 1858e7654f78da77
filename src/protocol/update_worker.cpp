#include "protocol/update_worker.h"

#include "channel/make_channel.h"
#include "package/package_text.h"
#include "protocol/package_job.h"
#include "protocol/update_job.h"

namespace korvel {

UpdateWorker::UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options,
                           Host& host, std::shared_ptr<const UpdatePackage> sharedPackage)
    : UpdateWorker(std::move(link), status, options, &host, std::move(sharedPackage)) {}

UpdateWorker::UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options,
                           std::shared_ptr<const UpdatePackage> sharedPackage)
    : UpdateWorker(std::move(link), status, options, static_cast<Host*>(nullptr), std::move(sharedPackage)) {}

UpdateWorker::UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options,
                           Host* host, std::shared_ptr<const UpdatePackage> sharedPackage)
    : CommandThread(link ? std::move(link) : makeChannel(host ? *host : processHost()), status, host),
      options_(options),
      ownPackage_(sharedPackage ? nullptr : std::make_shared<UpdatePackage>()),
      package_(sharedPackage ? std::move(sharedPackage) : ownPackage_),
      session_(this->link(), job_, *package_, options) {
    if (!options.port.empty()) setRequestedPort(options.port);
}

UpdateWorker::~UpdateWorker() {
    // The thread runs jobs on this object's members: end it while they exist.
    stop(3000);
}

void UpdateWorker::setOptions(const UpdateOptions& options) {
    {
        std::lock_guard<std::mutex> g(optionsLock_);
        options_ = options;
    }
    if (!options.port.empty()) setRequestedPort(options.port);
}

UpdateOptions UpdateWorker::options() const {
    std::lock_guard<std::mutex> g(optionsLock_);
    return options_;
}

bool UpdateWorker::hasHandler(int32_t command) const {
    return command == kCmdReset || command == kCmdLoadPackage || command == kCmdUpdate;
}

bool UpdateWorker::needsPort(int32_t command) const {
    if (command == kCmdNone || command == kCmdReset || command == kCmdLoadPackage) return false;
    // An update that will only reload a changed package file, or that has no
    // loaded package to send, does not touch the device: no port for it.
    if (command == kCmdUpdate) return package_->loaded && !packageFileChanged(options());
    return true;
}

bool UpdateWorker::packageFileChanged(const UpdateOptions& options) const {
    // A shared package is its owner's to reload.
    if (!ownPackage_) return false;
    const std::string& file = options.packageFile;
    if (file.empty()) return false;
    return fileModificationTime(file) != package_->packageFileTime;
}

void UpdateWorker::runCommand(int32_t command) {
    // The options as they stand when the command starts hold for all of it.
    const UpdateOptions o = options();
    switch (command) {
        case kCmdLoadPackage:
            loadPackageJob(o);
            break;
        case kCmdUpdate:
            // A package file replaced since it was loaded is loaded again
            // instead; that job reports its own result and the device is
            // not touched.
            if (packageFileChanged(o)) {
                loadPackageJob(o);
                break;
            }
            session_.setOptions(o);
            session_.runUpdate();
            break;
        default:
            break;
    }
}

void UpdateWorker::loadPackageJob(const UpdateOptions& o) {
    if (ownPackage_) {
        loadPackage(*ownPackage_, job_, o.programPath, o.packageFile, o.verboseLevel);
    } else {
        showPackage(*package_, job_, o.verboseLevel);
    }
}

void UpdateWorker::onLinkStartFailed(int32_t command) {
    if (command != kCmdUpdate) return;
    job_.setFailureReason("wake-up: the link to '" + portName() + "' could not be started");
    job_.hideProgress();
    job_.setStatus("%s", kStatusFailed);
    job_.postJobDone(kUpdateFailed);
}

void UpdateWorker::onThreadGone(int32_t command) {
    if (command != kCmdUpdate) return;
    job_.setFailureReason("update: the worker thread has ended");
    job_.postJobDone(kUpdateFailed);
}

}  // namespace korvel
