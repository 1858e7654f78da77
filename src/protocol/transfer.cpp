// Serving the device's block requests from the package, with the progress
// value, the status line and one screen-text line per component.
#include <algorithm>
#include <cstdio>

#include "channel/clock.h"
#include "package/package_layout.h"
#include "package/package_text.h"
#include "platform/sync.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/transfer.h"
#include "protocol/update_session.h"

namespace korvel {

namespace {
// Beyond its line time, how long a block frame may take to leave the transmitter.
constexpr uint32_t kTransmitSlackMs = 2000;
}  // namespace

TransferProgress transferProgress(const UpdatePackage& pkg, uint8_t kind, int index) {
    auto blocks = [&](uint8_t k) { return pkg.componentBlocks(static_cast<ComponentKind>(k)); };
    // Unsigned arithmetic throughout: an index beyond the component's size
    // gives a done count above the total, which shows as 100 %.
    const uint32_t i = static_cast<uint32_t>(index);
    TransferProgress p;
    static constexpr uint8_t kChain[] = {ZmsProgram, TqdBios, WexBios, WexProgramV2, TqdProgramV2};
    const uint8_t* const chainEnd = kChain + sizeof kChain;
    if (std::find(kChain, chainEnd, kind) != chainEnd) {
        p.done = blocks(kind) - i;
        bool before = true;
        for (const uint8_t m : kChain) {
            if (m == kind) before = false;
            if (!pkg.isPresent(static_cast<ComponentKind>(m))) continue;
            p.total += blocks(m);
            if (before) p.done += blocks(m);
        }
    } else if (kind == WexProgramV1) {
        p.done = blocks(WexProgramV1) - i;
        p.total = blocks(WexProgramV1) + blocks(TqdProgramV1);
    } else {
        p.done = blocks(kind) - i + blocks(WexProgramV1);
        p.total = blocks(WexProgramV1) + blocks(TqdProgramV1);
    }
    return p;
}

std::string UpdateSession::servedText() const {
    std::string name = componentProgramName(lastServedKind_);
    name.erase(name.find_last_not_of(' ') + 1);
    return name + " block " + std::to_string(lastServedBlock_);
}

std::string UpdateSession::transferStep() const {
    std::string s = reidentifying_ ? "re-identify" : "transfer";
    if (lastServedKind_ != kNoKind) s += ", after " + servedText();
    return s;
}

uint32_t UpdateSession::blocks(uint8_t kind) const {
    return package_.componentBlocks(static_cast<ComponentKind>(kind));
}

void UpdateSession::showProgress(uint8_t kind, uint8_t blockNumber) {
    const uint8_t k = effectiveKind(kind, blockNumber, blocks(TqdProgramV1));
    const int i = componentIndex(k, blockNumber);
    const std::string name = componentProgramName(k);
    // The status text is itself a format: its one conversion takes the percent.
    char status[128];
    std::snprintf(status, sizeof status, "{Yb}  updating %s     progress %%u%%%%  ", name.c_str());
    if (k != componentInProgress_) {
        job_.printText("update %s ", name.c_str());
        componentInProgress_ = k;
        componentLineOpen_ = true;
    }
    const TransferProgress p = transferProgress(package_, k, i);
    job_.setProgress(p.done, p.total, status);
}

bool UpdateSession::sendBlock(uint8_t blockNumber, uint8_t kind) {
    bool withKindByte = false;
    const int stored = storedBlockFor(package_.blockCount, kind, blockNumber, &withKindByte, blocks(TqdProgramV1));
    // A request that points outside its component's region (in a 96-block
    // package: any block number of 96 or more) is refused before anything is
    // read from the block store.
    // Failures here name the block asked for (formatted only when one happens).
    auto where = [&] { return std::string(reidentifying_ ? "re-identify" : "transfer") + ", " + servedText(); };
    if (stored == kBlockOutOfRegion)
        return failAt(where(), "request outside the package (kind %u, block %u)", kind, blockNumber);
    showProgress(kind, blockNumber);
    // A kind this package layout does not serve gets no frame; the device
    // asks again or moves on.
    if (stored == kBlockNotServed) return true;
    const int kindByte = withKindByte ? kKindByteBase + kind : -1;
    MillisecondClock sent;
    if (!frames_->sendBlockFrame(kindByte, blockNumber, package_.block(static_cast<uint32_t>(stored))))
        return failAt(where(), "the block could not be sent");
    // The device's wait for the next request runs from the last byte on the
    // line. A heavily stuffed block needs more than that wait at 9600 Bd, and
    // a pty or a TCP device server takes the bytes long before the line has
    // carried them: wait for the transmitter (bounded), then allow whatever
    // line time the frame may still need.
    const uint32_t lineMs = lineTimeMs(link_, frames_->lastFrameBytes());
    link_.waitForTransmitComplete(lineMs + kTransmitSlackMs);
    const uint32_t elapsed = sent.elapsedMs();
    requestWaitExtraMs_ = lineMs > elapsed ? lineMs - elapsed : 0;
    return true;
}

bool UpdateSession::serveLastBlockAgain(uint8_t command) {
    if (!reidentifying_ || command != CMD_BLOCK_REQUEST) {
        frames_->finishFrame();
        return false;
    }
    uint8_t r = 0;
    uint8_t blockNumber = 0;
    bool ok = frames_->getByte(r);
    uint8_t kind = kNoKind;
    blockNumber = r;
    if (ok && r >= 0xF1 && r <= 0xFE) {
        kind = static_cast<uint8_t>(r - kKindByteBase);
        ok = frames_->getByte(blockNumber);
    }
    ok = frames_->finishFrame() && ok;
    // Only the block that completed the component: the device did not get it
    // intact. Anything else is no answer to what we asked.
    if (!ok || kind != lastRequestKind_ || blockNumber != lastRequestBlock_) return false;
    if (!sendBlock(blockNumber, kind)) return false;
    servedAgain_ = true;
    return true;
}

StepResult UpdateSession::serveRequest() {
    // After silence or a damaged frame the device's own re-request comes
    // within about 1 to 2.5 s: keep listening that long (once for silence,
    // up to kMaxDamagedPerRequest times for damage) rather than end an update
    // the device is still driving. A dead device ends the step at most
    // kRerequestWaitMs later than the plain 1600 ms wait would.
    MillisecondClock since;
    requestSilence_ = false;
    uint32_t wait = kServeRequestWaitMs + requestWaitExtraMs_;
    requestWaitExtraMs_ = 0;
    bool silenceForgiven = false;
    int damaged = 0;
    auto damagedFrame = [&]() {
        ++damagedFrames_;
        ++damaged;
        wait = kRerequestWaitMs;
        silenceForgiven = true;  // the re-request wait covers the silence after it
        return damaged <= kMaxDamagedPerRequest;
    };
    // A frame that did not come through whole: damage waits for the device's
    // re-request; anything else ends the step, named by what was being read.
    auto retryBadFrame = [&](const char* what) {
        const bool isDamaged = frames_->lastError() == FrameError::Damaged;
        if (isDamaged && damagedFrame()) return true;
        if (isDamaged)
            failAt(transferStep(), "%d damaged frames in a row", damaged);
        else
            failAt(transferStep(), "%s: %s", what, frameFailure(kFrameByteWaitMs).c_str());
        return false;
    };
    for (;;) {
        uint8_t command = 0;
        if (!frames_->awaitFrame(wait, command)) {
            const FrameError e = frames_->lastError();
            if (e == FrameError::Damaged && damagedFrame()) continue;
            if (e == FrameError::NoReply && !silenceForgiven) {
                silenceForgiven = true;
                wait = kRerequestWaitMs;
                continue;
            }
            if (e == FrameError::Damaged)
                failAt(transferStep(), "%d damaged frames in a row", damaged);
            else
                failAt(transferStep(), "%s", frameFailure(since.elapsedMs()).c_str());
            frames_->finishFrame();
            requestSilence_ = e == FrameError::NoReply && damaged == 0;
            return StepResult::Failed;
        }
        if (command == CMD_TRANSFER) {
            if (!frames_->finishFrame()) {
                if (retryBadFrame("transfer end")) continue;
                return StepResult::Failed;
            }
            reidentifying_ = false;
            if (componentInProgress_ == kNoKind) return StepResult::NothingServed;
            printFinalState();
            return StepResult::Ended;
        }
        if (command != CMD_BLOCK_REQUEST) {
            // A damaged command byte shows as another command: only an intact
            // frame of another kind ends the step.
            if (!frames_->finishFrame()) {
                char what[16];
                std::snprintf(what, sizeof what, "frame 0x%02X", command);
                if (retryBadFrame(what)) continue;
                return StepResult::Failed;
            }
            failAt(transferStep(), "unexpected frame 0x%02X instead of a block request", command);
            return StepResult::Failed;
        }
        uint8_t r = 0;
        bool ok = frames_->getByte(r);
        if (ok && r == kNoFurtherBlock) {
            reidentifying_ = false;
            return StepResult::Ended;
        }
        uint8_t kind = kNoKind;
        uint8_t blockNumber = r;
        if (ok && r >= 0xF1 && r <= 0xFE) {
            kind = static_cast<uint8_t>(r - kKindByteBase);
            ok = frames_->getByte(blockNumber);
        }
        ok = ok && frames_->finishFrame();
        if (!ok) {
            if (retryBadFrame("block request")) continue;
            return StepResult::Failed;
        }
        reidentifying_ = false;
        const uint8_t k = effectiveKind(kind, blockNumber, blocks(TqdProgramV1));
        lastServedKind_ = k;
        lastServedBlock_ = blockNumber;
        if (!sendBlock(blockNumber, kind)) return StepResult::Failed;
        if (componentIndex(k, blockNumber) != 0) return StepResult::Served;
        lastRequestKind_ = kind;
        lastRequestBlock_ = blockNumber;
        return StepResult::ComponentDone;
    }
}

void UpdateSession::printFinalState() {
    const int v = options_.verboseLevel;
    job_.printText("\r\nUpdate process terminates successful\r\n\r\n\r\n");
    job_.appendText(componentLineFromDescriptor(v, "new state WEX App: ", device_.wexProgram.bytes, WexProgramV2));
    job_.appendText(componentLineFromDescriptor(v, "new state TQD App: ", device_.tqdProgram.bytes, TqdProgramV2));
    if (device_.deviceType >= kDeviceTypeWithBios) {
        job_.appendText(componentLineFromDescriptor(v, "new state WEX BIOS:", device_.wexBios.bytes, WexBios));
        job_.appendText(componentLineFromDescriptor(v, "new state TQD BIOS:", device_.tqdBios.bytes, TqdBios));
    }
}

void UpdateSession::completionAnimation() {
    int32_t d = job_.progress();
    if (d < 0) d = 100;
    const int32_t step = std::max<int32_t>((100 - d) / 5, 10);
    for (;;) {
        job_.setProgress(static_cast<uint32_t>(d), 100);
        for (int i = 0; i < 15 && !job_.stopRequested.load(); ++i) pauseMs(20);
        if (d >= 100) break;
        d = std::min<int32_t>(d + step, 100);
    }
    job_.hideProgress();
}

}  // namespace korvel
