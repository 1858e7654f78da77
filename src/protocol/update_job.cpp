// The update job: connect, take the club-station or the loft-clock path,
// let the device fetch what it wants, and end with exactly one outcome.
#include <cstdarg>
#include <cstdio>

#include "package/package_text.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/transfer.h"
#include "protocol/update_job.h"
#include "protocol/update_session.h"

namespace korvel {

bool UpdateSession::failAt(const std::string& step, const char* format, ...) {
    char what[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    // A stop ends every wait at once; that, not the wait, is the reason.
    job_.setFailureReason(step + ": " + (job_.stopRequested.load() ? "stop requested" : what));
    return false;
}

std::string UpdateSession::frameFailure(uint32_t waitMs) const {
    switch (frames_->lastError()) {
        case FrameError::Damaged: return "damaged frame";
        case FrameError::LinkClosed: return "link closed by the other end";
        case FrameError::Stopped: return "stop requested";
        default: return "no reply within " + std::to_string(waitMs) + " ms";
    }
}

namespace {

// The outcome a transfer's last step stands for.
JobResult outcomeOf(StepResult r) {
    switch (r) {
        case StepResult::Ended: return kUpdateSuccessful;
        case StepResult::NothingServed: return kNoUpdatePossible;
        default: return kUpdateFailed;
    }
}

}  // namespace

JobResult UpdateSession::refuseUpdateWithoutPackage() {
    job_.clearText();
    job_.setFailureReason("update: no package loaded");
    job_.printText("%s", kNoPackageText);
    job_.hideProgress();
    job_.setStatus("%s", kStatusFailed);
    job_.postJobDone(kUpdateFailed);
    return kUpdateFailed;
}

JobResult UpdateSession::runUpdate() {
    // Without a loaded package the block store holds nothing (or the
    // remains of a failed load): nothing of it may reach a device.
    if (!package_.loaded) return refuseUpdateWithoutPackage();
    frames_->setEcho(options_.echo);
    job_.clearText();
    job_.printText("{-wb}");
    job_.setFailureReason("");
    componentInProgress_ = kNoKind;
    componentLineOpen_ = false;
    reidentifying_ = false;
    requestWaitExtraMs_ = 0;
    lastServedKind_ = kNoKind;
    JobResult result = kUpdateFailed;
    bool relayed = false;

    if (connectAndIdentify(kConnectTimeoutMs, false)) {
        if (device_.deviceType == kDeviceTypeClubStation) {
            ComponentDescriptor& d = device_.stationProgram;
            d.bytes[0] = static_cast<uint8_t>(device_.stationVersion >> 8);
            d.bytes[1] = static_cast<uint8_t>(device_.stationVersion);
            d.bytes[8] = static_cast<uint8_t>(kStationProgramSizeCode >> 8);
            d.bytes[9] = static_cast<uint8_t>(kStationProgramSizeCode);
            result = outcomeOf(transferStation());
            if (result == kUpdateSuccessful) {
                job_.printText(" ok\r\n");
                job_.printText("\r\n");
                job_.appendText(
                    componentLineFromPackage(options_.verboseLevel, package_, "sent new ZMS App: ", ZmsProgram));
                job_.printText("\r\n");
                job_.printText("\r\n");
                job_.printText("%s", kActivationNotice);
            } else if (result == kNoUpdatePossible && package_.family != PackageFamily::ClubStation) {
                // The club station wants nothing: let it pass the line
                // through to a loft clock, which the package is for.
                relayed = true;
                result = kUpdateFailed;
                componentInProgress_ = kNoKind;
                componentLineOpen_ = false;
                if (relayToClock()) result = outcomeOf(transferClock());
            }
        } else {
            result = outcomeOf(transferClock());
        }
    }

    switch (result) {
        case kUpdateSuccessful:
            completionAnimation();
            job_.setStatus("%s", kStatusSuccessful);
            if (relayed) job_.printText("%s", kDisconnectNotice);
            break;
        case kNoUpdatePossible:
            job_.printText("No update blocks have been requested\r\n");
            job_.hideProgress();
            job_.setStatus("%s", kStatusNoUpdate);
            break;
        default:
            result = kUpdateFailed;
            if (job_.failureReason().empty()) job_.setFailureReason(job_.stopRequested.load() ? "update: stop requested" : "update: failed");
            job_.hideProgress();
            job_.setStatus("%s", kStatusFailed);
            if (relayed) job_.printText("%s", kDisconnectNotice);
            break;
    }
    job_.postJobDone(result);
    return result;
}

StepResult UpdateSession::firstRequest(bool station) {
    for (int attempt = 1;; ++attempt) {
        const StepResult r = serveRequest();
        // Silence after CMD_TRANSFER: the device may never have got it (a
        // damaged frame), and a device that did would have asked by now. Read
        // its state and open the transfer again, a bounded number of times.
        if (r != StepResult::Failed || !requestSilence_ || attempt == kTransferStartAttempts ||
            job_.pollStop())
            return r;
        if (!(station ? readStateStation() : readStateClock())) return StepResult::Failed;
    }
}

StepResult UpdateSession::transferClock() {
    if (!readStateClock()) return StepResult::Failed;
    StepResult r = firstRequest(false);
    for (;;) {
        while (r == StepResult::Served) {
            r = serveRequest();
            if (job_.pollStop()) {
                failAt(transferStep(), "stop requested");
                r = StepResult::Failed;
            }
        }
        if (r != StepResult::ComponentDone) return r;
        // A loft clock restarts after each component: identify it again and
        // re-read its state before it asks for the next one. A device that got
        // the last block damaged may ask for it again meanwhile; it is served,
        // and the device, restarting after it, is identified anew.
        reidentifying_ = true;
        servedAgain_ = false;
        requestWaitExtraMs_ = 0;  // the last block has long left the line by the next request
        bool again = true;
        for (int round = 0; again; ++round) {
            servedAgain_ = false;
            if (!identifyDevice()) return StepResult::Failed;
            servedAgain_ = false;  // identifyDevice dealt with any block served in it
            const bool stateOk = readStateClock();
            again = servedAgain_ && round < kIdentifyAttempts;
            if (!again && !stateOk) return StepResult::Failed;
        }
        // The line that showProgress began for this component; once only,
        // also when the device fetched its last block twice.
        if (componentLineOpen_) job_.printText(" ok\r\n");
        componentLineOpen_ = false;
        r = firstRequest(false);
        if (job_.pollStop()) {
            failAt(transferStep(), "stop requested");
            r = StepResult::Failed;
        }
    }
}

StepResult UpdateSession::transferStation() {
    if (!readStateStation()) return StepResult::Failed;
    StepResult r = firstRequest(true);
    while (r == StepResult::Served || r == StepResult::ComponentDone) {
        r = serveRequest();
        if (job_.pollStop()) {
            failAt(transferStep(), "stop requested");
            r = StepResult::Failed;
        }
    }
    return r;
}

}  // namespace korvel
