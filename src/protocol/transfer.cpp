// Serving the device's block requests from the package, with the progress
// value, the status line and one screen-text line per component.
#include <algorithm>
#include <cstdio>

#include "app/settings.h"
#include "package/package_layout.h"
#include "package/package_text.h"
#include "platform/sync.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/transfer.h"
#include "protocol/update_worker.h"

namespace korvel {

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

uint32_t UpdateWorker::blocks(uint8_t kind) const {
    return package_->componentBlocks(static_cast<ComponentKind>(kind));
}

void UpdateWorker::showProgress(uint8_t kind, uint8_t blockNumber) {
    const uint8_t k = effectiveKind(kind, blockNumber, blocks(TqdProgramV1));
    const int i = componentIndex(k, blockNumber);
    const std::string name = componentProgramName(k);
    // The status text is itself a format: its one conversion takes the percent.
    char status[128];
    std::snprintf(status, sizeof status, "{Yb}  updating %s     progress %%u%%%%  ", name.c_str());
    if (k != componentInProgress_) {
        job_.printText("update %s ", name.c_str());
        componentInProgress_ = k;
    }
    const TransferProgress p = transferProgress(*package_, k, i);
    job_.setProgress(p.done, p.total, status);
}

bool UpdateWorker::sendBlock(uint8_t blockNumber, uint8_t kind) {
    bool withKindByte = false;
    const int stored = storedBlockFor(package_->blockCount, kind, blockNumber, &withKindByte, blocks(TqdProgramV1));
    // A request that points outside its component's region (in a 96-block
    // package: any block number of 96 or more) is refused before anything is
    // read from the block store.
    if (stored == kBlockOutOfRegion) return false;
    showProgress(kind, blockNumber);
    // A kind this package layout does not serve gets no frame; the device
    // asks again or moves on.
    if (stored == kBlockNotServed) return true;
    const int kindByte = withKindByte ? kKindByteBase + kind : -1;
    return frames_->sendBlockFrame(kindByte, blockNumber, package_->block(static_cast<uint32_t>(stored)));
}

int UpdateWorker::serveRequest() {
    uint8_t command = 0;
    if (!frames_->awaitFrame(kServeRequestWaitMs, command)) {
        frames_->finishFrame();
        return kStepFailed;
    }
    if (command == CMD_TRANSFER) {
        if (!frames_->finishFrame()) return kStepFailed;
        if (componentInProgress_ == kNoKind) return kStepNothingServed;
        printFinalState();
        return kStepEnded;
    }
    if (command != CMD_BLOCK_REQUEST) {
        frames_->finishFrame();
        return kStepFailed;
    }
    uint8_t r = 0;
    if (!frames_->getByte(r)) return kStepFailed;
    if (r == kNoFurtherBlock) return kStepEnded;
    uint8_t kind = kNoKind;
    uint8_t blockNumber = r;
    if (r >= 0xF1 && r <= 0xFE) {
        kind = static_cast<uint8_t>(r - kKindByteBase);
        if (!frames_->getByte(blockNumber)) return kStepFailed;
    }
    if (!frames_->finishFrame()) return kStepFailed;
    if (!sendBlock(blockNumber, kind)) return kStepFailed;
    const uint8_t k = effectiveKind(kind, blockNumber, blocks(TqdProgramV1));
    return componentIndex(k, blockNumber) == 0 ? kStepComponentDone : kStepServed;
}

void UpdateWorker::printFinalState() {
    const int v = settings_.verboseLevel;
    job_.printText("\r\nUpdate process terminates successful\r\n\r\n\r\n");
    componentLineFromDescriptor(job_, v, "new state WEX App: ", device_.wexProgram.bytes, WexProgramV2);
    componentLineFromDescriptor(job_, v, "new state TQD App: ", device_.tqdProgram.bytes, TqdProgramV2);
    if (device_.deviceType >= kDeviceTypeWithBios) {
        componentLineFromDescriptor(job_, v, "new state WEX BIOS:", device_.wexBios.bytes, WexBios);
        componentLineFromDescriptor(job_, v, "new state TQD BIOS:", device_.tqdBios.bytes, TqdBios);
    }
}

void UpdateWorker::completionAnimation() {
    int32_t d = job_.progress();
    if (d < 0) d = 100;
    const int32_t step = std::max<int32_t>((100 - d) / 5, 10);
    for (;;) {
        job_.setProgress(static_cast<uint32_t>(d), 100);
        for (int i = 0; i < 15 && !job_.stopRequested.load(); ++i) sleepMs(20);
        if (d >= 100) break;
        d = std::min<int32_t>(d + step, 100);
    }
    job_.hideProgress();
}

}  // namespace korvel
