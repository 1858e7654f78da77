// One update against one device: the link it runs on, the frame layer over
// it, what it learns about the device, the package it serves from, the
// job context it reports through, and the state that carries a transfer
// through a rough line. It runs on whatever thread calls it and writes
// nothing process-wide, so several sessions can run side by side; the
// update worker runs one on its thread for each update command. Time comes
// from the process's tick source, which sessions only read.
//
// The steps live in their own files: connecting and identifying in
// connect.cpp, serving block requests in transfer.cpp, the update job that
// strings them together in update_job.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/byte_link.h"
#include "package/update_package.h"
#include "protocol/connect.h"
#include "protocol/job_context.h"
#include "protocol/transfer.h"
#include "protocol/update_options.h"

namespace korvel {

class FrameLink;

// What readIdentifyReply found.
enum class IdentifyReply {
    Bad,          // no frame, a damaged one, or another command
    Good,         // an intact identify reply, read into the device state
    ServedAgain,  // during a re-identification the device asked again for
                  // the last block of its component, which went out again
};

class UpdateSession {
public:
    // link, job and package must outlive the session. The package is only
    // read; the session sees whatever it holds when an update starts.
    UpdateSession(ByteLink& link, JobContext& job, const UpdatePackage& package, const UpdateOptions& options = {});
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // The options for the next update (between updates only).
    void setOptions(const UpdateOptions& options) { options_ = options; }
    const UpdateOptions& options() const { return options_; }

    // Runs one whole update on the open link: connect, identify, let the
    // device fetch what it wants, and post exactly one outcome. Without a
    // loaded package it refuses at once and sends nothing.
    JobResult runUpdate();

    // What the session learned about the device; kept from update to update.
    const DeviceState& device() const { return device_; }
    const UpdatePackage& package() const { return package_; }
    JobContext& job() { return job_; }

private:
    friend class UpdateWorkerTestAccess;

    // Fails an update that has no loaded package without touching the device.
    JobResult refuseUpdateWithoutPackage();

    // Connecting and identifying (connect.cpp).
    bool connectDevice(uint32_t timeoutMs, bool relayed);
    bool connectAndIdentify(uint32_t timeoutMs, bool relayed);
    bool identifyDevice();
    void sendIdentify();
    IdentifyReply readIdentifyReply(uint32_t waitMs);
    bool readStateClock();
    bool readStateStation();
    bool readStateReply(uint32_t waitMs);
    bool relayToClock();
    void sendTransferStart();

    // Component transfer (transfer.cpp).
    StepResult serveRequest();
    // A frame other than the awaited reply arrived during a re-identification:
    // when it asks for the last block of the component just completed, serve
    // that block again. command has been read; the frame is consumed either way.
    bool serveLastBlockAgain(uint8_t command);
    bool sendBlock(uint8_t blockNumber, uint8_t kind);
    void showProgress(uint8_t kind, uint8_t blockNumber);
    void completionAnimation();
    void printFinalState();
    uint32_t blocks(uint8_t kind) const;

    // Update sequence (update_job.cpp).
    // The first request after CMD_TRANSFER; on silence the state is read and
    // the transfer opened again (station: the club-station form).
    StepResult firstRequest(bool station);
    static constexpr int kTransferStartAttempts = 3;
    StepResult transferClock();
    StepResult transferStation();

    // Failure reasons (update_job.cpp): sets "step: what" and returns false.
    bool failAt(const std::string& step, const char* format, ...) KORVEL_PRINTF(3, 4);
    // The last frame-layer failure in words; waitMs is the wait that ran out.
    std::string frameFailure(uint32_t waitMs) const;
    std::string servedText() const;  // "TQD BIOS block 5"
    // "transfer" or "re-identify", with the component and block last served.
    std::string transferStep() const;

    ByteLink& link_;
    JobContext& job_;
    const UpdatePackage& package_;
    UpdateOptions options_;
    std::unique_ptr<FrameLink> frames_;  // fixed transmit buffer, allocated once
    DeviceState device_;
    uint8_t componentInProgress_ = 0;  // ComponentKind, 0 none

    // The last request served: where a transfer failure struck.
    uint8_t lastServedKind_ = 0;  // effective kind, 0 none yet
    uint8_t lastServedBlock_ = 0;

    // Field robustness of the transfer (transfer.cpp).
    uint32_t requestWaitExtraMs_ = 0;  // line time the last block frame still needed
    bool componentLineOpen_ = false;   // "update %s " printed, not yet completed
    bool reidentifying_ = false;       // between a component's last block and the next request
    uint8_t lastRequestKind_ = 0;      // the request that completed the component
    uint8_t lastRequestBlock_ = 0;
    bool servedAgain_ = false;         // the last block went out again during re-identification
    uint32_t damagedFrames_ = 0;       // damaged frames dropped while waiting for requests
    bool requestSilence_ = false;      // the last request step failed on silence alone
};

}  // namespace korvel
