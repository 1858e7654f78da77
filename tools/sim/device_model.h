// The simulated device: a byte-driven state machine with no I/O and no clock
// of its own. The caller feeds received bytes and the time, and collects the
// bytes the device sends (each with the time it is due on the line).
//
// One session covers one update: power-up, wake-up answer, identify and
// state replies, the transfer the device drives with its block requests, and
// its transfer end. A club station with a loft clock behind it passes the
// line through after CMD_RELAY; the clock then wakes up on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_config.h"
#include "device_report.h"
#include "package/update_package.h"
#include "protocol/frame_codec.h"

namespace korvel::sim {

struct PendingOutput {
    uint64_t due = 0;
    std::vector<uint8_t> bytes;
};

inline constexpr uint64_t kNever = UINT64_MAX;

// Re-answers a wake-up stream that is still running this long after the last
// answer (the PC may have missed it), provided no frame came meanwhile.
inline constexpr uint64_t kWakeReanswerMs = 1500;
inline constexpr uint64_t kWakeQuietAfterFrameMs = 1000;

class SimDevice {
public:
    SimDevice(std::string name, Role role, uint16_t deviceType, uint32_t powerUpMs, const DeviceConfig& config,
              const UpdatePackage& package, std::map<int, uint16_t>& installed, SessionReport& report,
              std::deque<PendingOutput>& output);

    void receive(uint8_t byte, uint64_t now);
    void tick(uint64_t now);
    uint64_t nextDeadline() const;

    bool relayRequested() const { return relayRequested_; }
    // Sent its transfer end, or gave up on a block: it will ask for nothing more.
    bool done() const { return phase_ == Phase::Ended || phase_ == Phase::Abandoned; }
    bool transferEnded() const { return phase_ == Phase::Ended; }
    bool awake() const { return power_ == Power::Awake; }
    uint32_t blocksReceived() const { return blocksReceived_; }
    // Adds the components this device worked on (and its never-received
    // blocks) to the report. Call once, at the end of the session.
    void closeReport();

private:
    enum class Power { Off, PoweringUp, Awake };
    enum class Phase { Idle, AwaitBlock, AwaitOutside, AwaitReidentify, Ended, Abandoned };

    struct Plan {
        int kind = 0;
        uint8_t wireKind = 0;  // the kind the requests name: 0 (none stated) .. 7
        uint16_t oldVersion = 0;
        uint16_t newVersion = 0;
        uint32_t blocks = 0;
        std::vector<bool> intact;
        std::vector<bool> matching;
        bool completed = false;
    };

    void handleFrame(uint64_t now);
    void handleBadFrame(uint64_t now);
    void handleIdentify(const uint8_t* data, size_t size, uint64_t now);
    void handleState(const uint8_t* data, size_t size, uint64_t now);
    void handleTransfer(const uint8_t* data, size_t size, uint64_t now);
    void handleBlock(const uint8_t* data, size_t size, uint64_t now);
    void answerWakeUp(uint64_t now);
    void buildPlan();
    void continueTransfer(uint64_t now);
    void requestBlock(uint64_t now);
    void retryBlock(uint64_t now);
    // The block asked for arrived damaged or was not the one asked for.
    void blockDamaged(uint64_t now);
    // An intact copy of a block of this component already received.
    bool isStaleCopy(const uint8_t* data, size_t size, size_t offset) const;
    void endTransfer(uint64_t now);
    void componentDone(uint64_t now);

    std::vector<uint8_t> identifyReply() const;
    void descriptorFor(int kind, uint8_t* out) const;
    bool isStation() const { return role_ == Role::Station || role_ == Role::StationClock; }
    // Queues a frame; replies are held back by the late fault.
    void sendFrame(uint8_t command, const std::vector<uint8_t>& data, uint64_t now, bool reply = true);
    // Counts a request whose contents differ from what a PC sends: header
    // pieces as header mismatches, anything else as a protocol error. Echo
    // suppression may pad a short request with its check value and zeros.
    void checkRequest(uint8_t command, const uint8_t* data, size_t size, const std::vector<uint8_t>& expected,
                      const std::vector<bool>& fromHeader);
    uint8_t requestNumber(const Plan& p, uint32_t index) const;
    void requestOutside(uint64_t now);

    std::string name_;
    Role role_;
    uint16_t deviceType_;
    uint32_t powerUpMs_;
    const DeviceConfig& config_;
    const UpdatePackage& package_;
    std::map<int, uint16_t>& installed_;
    SessionReport& report_;
    std::deque<PendingOutput>& output_;

    FrameDecoder decoder_;
    Power power_ = Power::Off;
    uint64_t poweredAt_ = 0;
    uint64_t restartUntil_ = 0;
    bool answered_ = false;
    uint64_t lastAnswer_ = 0;
    uint64_t lastFrame_ = 0;
    uint32_t framesSent_ = 0;
    bool relayRequested_ = false;
    bool outsideAsked_ = false;

    Phase phase_ = Phase::Idle;
    std::vector<Plan> plans_;
    size_t current_ = 0;     // index into plans_
    uint32_t nextIndex_ = 0; // component index being requested
    uint32_t retries_ = 0;   // re-requests of the block being requested
    uint64_t blockDeadline_ = kNever;
    bool redoLastBlock_ = false;     // after the re-identification, ask for the last block again
    bool lastBlockDamaged_ = false;  // damage-last fault: this component's last block came once
    bool identifiedSinceComponent_ = false;
    bool stateSinceComponent_ = false;
    uint32_t blocksReceived_ = 0;
    bool reported_ = false;
};

class SimSession {
public:
    SimSession(const DeviceConfig& config, const UpdatePackage& package, std::map<int, uint16_t>& installed);

    void receive(const uint8_t* data, size_t length, uint64_t now);
    void tick(uint64_t now);
    // Appends the bytes due by now, in the order they were queued.
    void takeOutput(uint64_t now, std::vector<uint8_t>& out);
    uint64_t nextDeadline() const;
    bool dropRequested() const;
    // The last device reached has nothing more to do and the line has been
    // quiet for the linger time.
    bool finished(uint64_t now) const;
    // Completes and returns the report; later calls return the same.
    const SessionReport& close();
    const SessionReport& report() const { return report_; }

private:
    SimDevice& active();
    const SimDevice& active() const;

    const DeviceConfig& config_;
    SessionReport report_;
    std::deque<PendingOutput> output_;
    std::unique_ptr<SimDevice> front_;
    std::unique_ptr<SimDevice> behind_;  // the clock behind a station
    bool relaying_ = false;
    uint64_t lastReceived_ = 0;
    bool closed_ = false;
};

}  // namespace korvel::sim
