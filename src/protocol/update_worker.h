// The update worker: a command thread that loads the package and runs
// updates as queued commands. It owns the link to the device, the package
// (or shares one loaded elsewhere) and the update session that runs on it,
// and reports through its job context (screen text, status, progress,
// WM_APP_JOBDONE).
//
// User-interface side: start, stop, abort, postCommand, setRequestedPort,
// setOptions, job() (textChanged / takeText / progressChanged /
// takeProgress), isIdle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/byte_link.h"
#include "package/update_package.h"
#include "platform/host.h"
#include "protocol/command_thread.h"
#include "protocol/connect.h"
#include "protocol/status_sink.h"
#include "protocol/update_options.h"
#include "protocol/update_session.h"

namespace korvel {

class UpdateWorker : public CommandThread {
public:
    // Commands (and kCmdReset).
    static constexpr int32_t kCmdLoadPackage = 3;
    static constexpr int32_t kCmdUpdate = 4;

    // A null link means the real channel. Status texts go to status; the
    // job-done message and message boxes go to host. options.port, when not
    // empty, is the requested port. With sharedPackage, every update serves
    // from that package, loaded by its owner and only read here (several
    // workers may share it); the load command then shows what it holds.
    // Without it the worker has a package of its own, filled by the load
    // command.
    UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options, Host& host,
                 std::shared_ptr<const UpdatePackage> sharedPackage = nullptr);
    // The same with the process's host, looked up at each use.
    UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options,
                 std::shared_ptr<const UpdatePackage> sharedPackage = nullptr);
    ~UpdateWorker() override;

    // Options for the commands started from now on; options.port, when not
    // empty, also becomes the requested port.
    void setOptions(const UpdateOptions& options);
    UpdateOptions options() const;

    // Worker-thread state, for tests and the command line after a job.
    const UpdatePackage& package() const { return *package_; }
    const DeviceState& device() const { return session_.device(); }
    ByteLink& byteLink() { return link(); }

protected:
    bool hasHandler(int32_t command) const override;
    bool needsPort(int32_t command) const override;
    void runCommand(int32_t command) override;
    void onLinkStartFailed(int32_t command) override;
    void onThreadGone(int32_t command) override;

private:
    friend class UpdateWorkerTestAccess;

    UpdateWorker(std::unique_ptr<ByteLink> link, StatusSink& status, const UpdateOptions& options, Host* host,
                 std::shared_ptr<const UpdatePackage> sharedPackage);

    // The named package file's time differs from the loaded one's.
    bool packageFileChanged(const UpdateOptions& options) const;
    void loadPackageJob(const UpdateOptions& options);

    mutable std::mutex optionsLock_;
    UpdateOptions options_;  // under optionsLock_

    std::shared_ptr<UpdatePackage> ownPackage_;  // null when shared; fixed buffers, allocated once
    std::shared_ptr<const UpdatePackage> package_;
    UpdateSession session_;  // worker thread only
};

}  // namespace korvel
