// Waking the device, identifying it, reading its installed components and
// opening the transfer phase; switching a club station to relay a loft clock.
#include <algorithm>
#include <cstring>

#include "channel/clock.h"
#include "package/package_text.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/update_session.h"

namespace korvel {
namespace {

// The wake-up stream is queued from this buffer, at most 1024 bytes a call.
struct WakeUpBuffer {
    uint8_t bytes[1024];
    WakeUpBuffer() { std::memset(bytes, kWakeUpByte, sizeof bytes); }
};
const WakeUpBuffer kWakeUp;

const char* connectPrompt(PackageFamily family, bool relayed) {
    if (relayed) return kPromptRelayed;
    switch (family) {
        case PackageFamily::OrbisClock:
        case PackageFamily::ClubStation:
        case PackageFamily::ClubStationAndOrbis:
            return kPromptStation;
        case PackageFamily::TavinaClock:
            return kPromptTavina;
        default:
            return kPromptAny;
    }
}

}  // namespace

bool UpdateSession::connectDevice(uint32_t timeoutMs, bool relayed) {
    // Enough bytes for 50 ms of line time per piece; ten pieces stay queued
    // ahead of the line so it never runs dry while the user powers up.
    const uint32_t piece = std::clamp<uint32_t>(link_.bytesForDuration(50), 1, 1024);
    link_.setMaxChunk(piece);
    const int32_t ahead = static_cast<int32_t>(10 * piece);

    MillisecondClock clock;
    clock.setDeadline(timeoutMs);
    const int32_t startTotal = link_.transmittedTotal();
    int32_t queued = startTotal;
    bool lineOk = true;
    for (int i = 0; i < 10 && lineOk; ++i) {
        lineOk = link_.sendBytes(kWakeUp.bytes, static_cast<int32_t>(piece));
        queued += static_cast<int32_t>(piece);
    }
    job_.setStatus("%s", connectPrompt(package_.family, relayed));

    int answers = 0;
    while (lineOk) {
        const uint32_t remaining = clock.remainingMs();
        if (remaining == 0) break;
        job_.setProgress(remaining, timeoutMs);
        if (job_.pollStop()) break;
        // A link that counts bytes as transmitted the moment it takes them (a
        // socket) never falls behind: the stream is also held to one piece per
        // 50 ms of elapsed time, or topping up would never end.
        const int64_t paced = (static_cast<int64_t>(clock.elapsedMs()) / 50 + 10) * piece;
        while (lineOk && queued - link_.transmittedTotal() < ahead && queued - startTotal < paced) {
            lineOk = link_.sendBytes(kWakeUp.bytes, static_cast<int32_t>(piece));
            queued += static_cast<int32_t>(piece);
        }
        // A link that has gone away cannot wake anything: give up at once
        // rather than spin through the rest of the wait.
        if (!lineOk || !link_.isOpen()) break;
        const int16_t b = frames_->readLineByte(20);
        // Silence, 0x00 and the echo of the stream itself are no answer.
        if (b < 0 || b == 0x00 || b == kWakeUpByte) continue;
        if (++answers >= kWakeUpAnswerBytes) {
            job_.setStatus("%s", kStatusConnecting);
            return true;
        }
    }
    job_.setStatus("%s", kStatusConnectFailed);
    if (!lineOk || !link_.isOpen())
        failAt("wake-up", "link closed by the other end");
    else if (job_.stopRequested.load())
        failAt("wake-up", "stop requested");
    else
        failAt("wake-up", "no answer within %u ms", timeoutMs);
    return false;
}

bool UpdateSession::connectAndIdentify(uint32_t timeoutMs, bool relayed) {
    if (!connectDevice(timeoutMs, relayed)) return false;
    // A device that answered the wake-up with an identify frame has it consumed here.
    readIdentifyReply(kIdentifyWaitMs);
    link_.sendByte(0x00);  // ends the wake-up stream
    return identifyDevice();
}

void UpdateSession::sendIdentify() {
    uint16_t type = options_.deviceType;
    if (type == 0) type = package_.blockCount >= 256 ? kDeviceTypeNewClock : 0x0000;
    frames_->beginFrame(CMD_IDENTIFY);
    frames_->putWord(options_.pcVersion);
    frames_->putBytes(kIdentifyConstant, sizeof kIdentifyConstant);
    frames_->putWord(type);
    frames_->putBytes(package_.header + kIdentifyHeaderOffset, kIdentifyHeaderSize);
    frames_->sendFrame();
}

IdentifyReply UpdateSession::readIdentifyReply(uint32_t waitMs) {
    uint8_t command = 0;
    if (!frames_->awaitFrame(waitMs, command)) return IdentifyReply::Bad;
    if (command != CMD_IDENTIFY) return serveLastBlockAgain(command) ? IdentifyReply::ServedAgain : IdentifyReply::Bad;
    // Every field is read even after one failed, so the frame is consumed whole.
    bool ok = frames_->getWord(device_.stationVersion);
    ok = frames_->getBytes(sizeof device_.identifyExtra, device_.identifyExtra) && ok;
    ok = frames_->getWord(device_.deviceType) && ok;
    ok = frames_->getWord(device_.identifyExtraWord) && ok;
    ok = frames_->finishFrame() && ok;
    return ok ? IdentifyReply::Good : IdentifyReply::Bad;
}

bool UpdateSession::identifyDevice() {
    const std::string step = reidentifying_ ? transferStep() : "identify";
    // Set once the last block went out again: the device restarts after it,
    // so replies from before no longer decide.
    bool restarted = false;
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        if (job_.pollStop()) return failAt(step, "stop requested");
        sendIdentify();
        if (job_.pollStop()) return failAt(step, "stop requested");
        IdentifyReply r = readIdentifyReply(kIdentifyWaitMs);
        if (r == IdentifyReply::ServedAgain) restarted = true;
        // A link that has gone away answers no further attempt.
        if (r == IdentifyReply::Bad && !link_.isOpen()) return failAt(step, "link closed by the other end");
        if (r == IdentifyReply::Good) {
            // The first good reply may be a late answer to an earlier
            // request: one more exchange decides.
            sendIdentify();
            r = readIdentifyReply(kIdentifyWaitMs);
            if (r == IdentifyReply::Good) return true;
            if (r == IdentifyReply::ServedAgain) restarted = true;
            if (!restarted) return failAt(step, "confirming reply: %s", frameFailure(kIdentifyWaitMs).c_str());
        }
    }
    return failAt(step, "%d attempts, the last: %s", kIdentifyAttempts, frameFailure(kIdentifyWaitMs).c_str());
}

void UpdateSession::sendTransferStart() {
    frames_->beginFrame(CMD_TRANSFER);
    frames_->putBytes(reinterpret_cast<const uint8_t*>(kTransferPassword), kTransferPasswordLength);
    frames_->sendFrame();
}

bool UpdateSession::readStateClock() {
    for (int attempt = 0; attempt < kStateClockAttempts; ++attempt) {
        frames_->beginFrame(CMD_STATE);
        frames_->putBytes(package_.header + kStateClockHeaderOffset, kStateClockHeaderSize);
        if (options_.pcVersion >= kPcVersionWithBios)
            frames_->putBytes(package_.header + kStateBiosHeaderOffset, kStatePieceSize);
        frames_->sendFrame();
        if (job_.pollStop()) return false;
        const bool good = readStateReply(kStateClockWaitMs);
        if (job_.pollStop()) return failAt(reidentifying_ ? transferStep() : "state", "stop requested");
        if (good) {
            sendTransferStart();
            return true;
        }
        // The device asked for its last block again and restarts: identify it anew.
        if (servedAgain_) return false;
        if (!link_.isOpen()) return failAt(reidentifying_ ? transferStep() : "state", "link closed by the other end");
    }
    return failAt(reidentifying_ ? transferStep() : "state", "%d attempts, the last: %s", kStateClockAttempts,
                  frameFailure(kStateClockWaitMs).c_str());
}

bool UpdateSession::readStateStation() {
    frames_->beginFrame(CMD_STATE);
    frames_->putBytes(package_.header + kStateStationHeaderOffset, kStatePieceSize);
    frames_->putBytes(nullptr, kStateStationZeros);
    frames_->putBytes(nullptr, kStatePieceSize);
    frames_->sendFrame();
    if (job_.pollStop()) return false;
    const bool good = readStateReply(kStateStationWaitMs);
    if (job_.pollStop()) return failAt("state", "stop requested");
    if (!good) return failAt("state", "%s", frameFailure(kStateStationWaitMs).c_str());
    sendTransferStart();
    return true;
}

bool UpdateSession::readStateReply(uint32_t waitMs) {
    uint8_t command = 0;
    const bool found = frames_->awaitFrame(waitMs, command);
    if (job_.pollStop()) return false;
    if (!found) return false;
    if (command != CMD_STATE) {
        serveLastBlockAgain(command);
        return false;
    }
    bool ok = frames_->getBytes(kDescriptorSize, device_.wexProgram.bytes);
    ok = frames_->getBytes(kDescriptorSize, device_.tqdProgram.bytes) && ok;
    ok = frames_->getBytes(sizeof device_.stateExtra, device_.stateExtra) && ok;
    if (device_.deviceType >= kDeviceTypeWithBios && package_.blockCount >= 256) {
        ok = frames_->getBytes(kDescriptorSize, device_.wexBios.bytes) && ok;
        ok = frames_->getBytes(kDescriptorSize, device_.tqdBios.bytes) && ok;
    }
    ok = frames_->finishFrame() && ok;
    if (!ok) return false;

    // The current-state report, once per update, before the first block.
    if (componentInProgress_ == kNoKind) {
        const int v = options_.verboseLevel;
        job_.clearText();
        job_.appendText(componentLineFromDescriptor(v, "current   WEX App: ", device_.wexProgram.bytes, WexProgramV2));
        job_.appendText(componentLineFromDescriptor(v, "current   TQD App: ", device_.tqdProgram.bytes, TqdProgramV2));
        if (device_.deviceType >= kDeviceTypeWithBios) {
            job_.appendText(componentLineFromDescriptor(v, "current   WEX BIOS:", device_.wexBios.bytes, WexBios));
            job_.appendText(componentLineFromDescriptor(v, "current   TQD BIOS:", device_.tqdBios.bytes, TqdBios));
            job_.appendText(
                componentLineFromDescriptor(v, "current   ZMS App: ", device_.stationProgram.bytes, ZmsProgram));
        }
        job_.printText("\r\n");
    }
    return true;
}

bool UpdateSession::relayToClock() {
    for (int attempt = 0; attempt < kRelayAttempts; ++attempt) {
        frames_->beginFrame(CMD_RELAY);
        frames_->sendFrame();
        uint8_t command = 0;
        const bool found = frames_->awaitFrame(kRelayWaitMs, command);
        const bool ended = frames_->finishFrame();
        if (found && command == CMD_RELAY && ended) return connectAndIdentify(kConnectTimeoutMs, true);
    }
    return failAt("relay", "%d attempts, the last: %s", kRelayAttempts, frameFailure(kRelayWaitMs).c_str());
}

}  // namespace korvel
