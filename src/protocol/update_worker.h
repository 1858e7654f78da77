// The update worker: one background thread that loads the package and runs
// updates as queued commands, owns the link to the device, the package, the
// frame layer and what it learned about the device, and reports through its
// job context (screen text, status line, progress, WM_APP_JOBDONE).
//
// User-interface side: start, stop, postCommand, setRequestedPort, job()
// (textChanged / takeText / progressChanged / takeProgress), isIdle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/byte_link.h"
#include "package/update_package.h"
#include "protocol/command_thread.h"
#include "protocol/connect.h"

namespace korvel {

class FrameLink;
class Settings;
class StatusMailbox;

class UpdateWorker : public CommandThread {
public:
    // Commands.
    static constexpr int32_t kCmdReset = 1;
    // Results of readIdentifyReply.
    static constexpr int kReplyBad = 0;
    static constexpr int kReplyGood = 1;
    static constexpr int kReplyServedAgain = 2;
    static constexpr int32_t kCmdLoadPackage = 3;
    static constexpr int32_t kCmdUpdate = 4;
    static constexpr int kQueueSize = 10;  // one slot stays free: 9 entries wait

    // A null link means the real channel. Status texts go to mailbox (the
    // process's StatusMailbox when null); options come from settings (the
    // process's Settings when null).
    explicit UpdateWorker(std::unique_ptr<ByteLink> link = nullptr, StatusMailbox* mailbox = nullptr,
                          const Settings* settings = nullptr);
    ~UpdateWorker() override;

    // Queues a command and tries to start it. False when the queue is full,
    // the command has no handler, or a running command could not be
    // interrupted within 10 s.
    bool postCommand(int32_t command, int32_t argument = 0);
    // Port name for the commands queued from now on (every link runs at 9600 Bd).
    void setRequestedPort(const std::string& port);
    std::string requestedPort();

    void abort() override;

    // Worker-thread state, for tests and the command line after a job.
    const UpdatePackage& package() const { return *package_; }
    const DeviceState& device() const { return device_; }
    ByteLink& byteLink() { return link(); }

protected:
    bool hasHandler(int32_t command) const override;
    int runCommand(int32_t command) override;
    bool needsPort(int32_t command) const override;
    bool startNextOrIdle() override;
    void finishCommand() override;
    int openDevicePort() override;
    void onLinkStartFailed(int32_t command) override;

private:
    friend class UpdateWorkerTestAccess;

    bool dispatchNext(bool fromWorker);
    // The named package file's time differs from the loaded one's.
    bool packageFileChanged() const;

    // Jobs.
    void loadPackageJob();
    void runUpdate();
    // Fails an update that has no loaded package without touching the device.
    void refuseUpdateWithoutPackage();

    // Connecting and identifying (connect.cpp).
    bool connectDevice(uint32_t timeoutMs, bool relayed);
    bool connectAndIdentify(uint32_t timeoutMs, bool relayed);
    bool identifyDevice();
    void sendIdentify();
    // kReplyBad, kReplyGood, or kReplyServedAgain: during a re-identification
    // the device asked again for the last block of its component (served).
    int readIdentifyReply(uint32_t waitMs);
    bool readStateClock();
    bool readStateStation();
    bool readStateReply(uint32_t waitMs);
    bool relayToClock();
    void sendTransferStart();

    // Component transfer (transfer.cpp).
    int serveRequest();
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
    int firstRequest(bool station);
    static constexpr int kTransferStartAttempts = 3;
    int transferClock();
    int transferStation();

    const Settings& settings_;

    struct QueueEntry {
        int32_t command = 0;
        int32_t argument = 0;
        std::string port;
        uint32_t baud = 9600;
    };
    QueueEntry queue_[kQueueSize];
    int readIndex_ = 0;   // under queueLock_
    int writeIndex_ = 0;  // under queueLock_
    std::string requestedPort_ = "COM1";
    uint32_t requestedBaud_ = 9600;

    std::unique_ptr<UpdatePackage> package_;  // fixed buffers, allocated once
    std::unique_ptr<FrameLink> frames_;
    DeviceState device_;
    uint8_t componentInProgress_ = 0;  // ComponentKind, 0 none

    // Failure reasons (update_job.cpp): sets "step: what" and returns false.
    bool failAt(const std::string& step, const char* format, ...) KORVEL_PRINTF(3, 4);
    // The last frame-layer failure in words; waitMs is the wait that ran out.
    std::string frameFailure(uint32_t waitMs) const;
    // The last request served: where a transfer failure struck.
    uint8_t lastServedKind_ = 0;  // effective kind, 0 none yet
    uint8_t lastServedBlock_ = 0;
    std::string servedText() const;  // "TQD BIOS block 5"
    // "transfer" or "re-identify", with the component and block last served.
    std::string transferStep() const;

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
