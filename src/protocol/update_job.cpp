// The update job: connect, take the club-station or the loft-clock path,
// let the device fetch what it wants, and end with exactly one outcome.
#include "app/settings.h"
#include "package/package_text.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/transfer.h"
#include "protocol/update_job.h"
#include "protocol/update_worker.h"

namespace korvel {

void UpdateWorker::refuseUpdateWithoutPackage() {
    job_.clearText();
    job_.printText("%s", kNoPackageText);
    job_.hideProgress();
    job_.setStatus("%s", kStatusFailed);
    job_.postJobDone(kUpdateFailed);
}

void UpdateWorker::runUpdate() {
    // A package file replaced since it was loaded is loaded again instead;
    // that job reports its own result and the device is not touched.
    if (packageFileChanged()) {
        loadPackageJob();
        return;
    }
    // Without a loaded package the block store holds nothing (or the
    // remains of a failed load): nothing of it may reach a device.
    if (!package_->loaded) {
        refuseUpdateWithoutPackage();
        return;
    }
    frames_->setEcho(settings_.echo);

    job_.clearText();
    job_.printText("{-wb}");
    componentInProgress_ = kNoKind;
    int result = kUpdateFailed;
    bool relayed = false;

    if (connectAndIdentify(kConnectTimeoutMs, false)) {
        if (device_.deviceType == kDeviceTypeClubStation) {
            ComponentDescriptor& d = device_.stationProgram;
            d.bytes[0] = static_cast<uint8_t>(device_.stationVersion >> 8);
            d.bytes[1] = static_cast<uint8_t>(device_.stationVersion);
            d.bytes[8] = static_cast<uint8_t>(kStationProgramSizeCode >> 8);
            d.bytes[9] = static_cast<uint8_t>(kStationProgramSizeCode);
            result = transferStation();
            if (result == kUpdateSuccessful) {
                job_.printText(" ok\r\n");
                job_.printText("\r\n");
                componentLineFromPackage(job_, settings_.verboseLevel, *package_, "sent new ZMS App: ", ZmsProgram);
                job_.printText("\r\n");
                job_.printText("\r\n");
                job_.printText("%s", kActivationNotice);
            } else if (result == kNoUpdatePossible && package_->family != PackageFamily::ClubStation) {
                // The club station wants nothing: let it pass the line
                // through to a loft clock, which the package is for.
                relayed = true;
                result = kUpdateFailed;
                componentInProgress_ = kNoKind;
                if (relayToClock()) result = transferClock();
            }
        } else {
            result = transferClock();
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
            job_.hideProgress();
            job_.setStatus("%s", kStatusFailed);
            if (relayed) job_.printText("%s", kDisconnectNotice);
            break;
    }
    job_.postJobDone(result);
}

int UpdateWorker::transferClock() {
    if (!readStateClock()) return kStepFailed;
    int r = serveRequest();
    for (;;) {
        while (r == kStepServed) {
            r = serveRequest();
            if (job_.pollStop()) r = kStepFailed;
        }
        if (r != kStepComponentDone) return r;
        // A loft clock restarts after each component: identify it again and
        // re-read its state before it asks for the next one.
        if (!identifyDevice()) return kStepFailed;
        if (!readStateClock()) return kStepFailed;
        job_.printText(" ok\r\n");
        r = kStepServed;
    }
}

int UpdateWorker::transferStation() {
    if (!readStateStation()) return kStepFailed;
    int r = serveRequest();
    while (r == kStepServed || r == kStepComponentDone) {
        r = serveRequest();
        if (job_.pollStop()) r = kStepFailed;
    }
    return r;
}

}  // namespace korvel
