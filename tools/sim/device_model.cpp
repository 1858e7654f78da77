#include "device_model.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "package/package_layout.h"
#include "protocol/commands.h"

namespace korvel::sim {

namespace {

// Bytes of an answer that the PC's wake-up detection counts.
int countsAsAnswer(const std::vector<uint8_t>& bytes) {
    int n = 0;
    for (uint8_t b : bytes) n += (b != 0x00 && b != kWakeUpByte) ? 1 : 0;
    return n;
}

// Where the PC takes its answer to a request from, written out from the
// request table on its own (not through the updater's layout code), so that
// a misreading on either side shows as a mismatch.
struct Answer {
    int stored = -1;  // -1: no frame at all
    bool kindByte = false;
};

Answer expectedAnswer(const UpdatePackage& pkg, uint8_t kind, uint8_t number) {
    const uint32_t n = pkg.blockCount;
    if (n != 256 && n != 320) {
        if (number >= 96) return {};
        switch (kind) {
        case 0: return {number, false};
        case 3: return {95 - number, true};
        case 4: return {number, true};
        default: return {};
        }
    }
    uint8_t k = kind;
    if (k == 0) k = pkg.componentBlocks(TqdProgramV1) < number ? 1 : 2;
    const int i = (k == 1 || k == 3 || k == 5) ? 95 - number : number;
    switch (kind) {
    case 0: case 2: return {i, false};
    case 1: return {128 + i, false};
    case 3: return {128 + i, true};
    case 4: return {i, true};
    case 5: return {224 + i, true};
    case 6: return {96 + i, true};
    case 7: return {256 + i, true};
    default: return {};
    }
}

void append(std::vector<uint8_t>& out, std::vector<bool>& fromHeader, const uint8_t* bytes, size_t n, bool header) {
    out.insert(out.end(), bytes, bytes + n);
    fromHeader.insert(fromHeader.end(), n, header);
}

}  // namespace

SimDevice::SimDevice(std::string name, Role role, uint16_t deviceType, uint32_t powerUpMs, const DeviceConfig& config,
                     const UpdatePackage& package, std::map<int, uint16_t>& installed, SessionReport& report,
                     std::deque<PendingOutput>& output)
    : name_(std::move(name)),
      role_(role),
      deviceType_(deviceType),
      powerUpMs_(powerUpMs),
      config_(config),
      package_(package),
      installed_(installed),
      report_(report),
      output_(output) {}

void SimDevice::sendFrame(uint8_t command, const std::vector<uint8_t>& data, uint64_t now, bool reply) {
    std::vector<uint8_t> wire(kMaxStuffedFrame + 2 * data.size());
    FrameBuilder b(wire.data(), wire.size());
    b.begin(command);
    b.putBytes(data.data(), data.size());
    ++framesSent_;
    if (config_.faults.corruptEvery != 0 && framesSent_ % config_.faults.corruptEvery == 0) {
        // A wrong check value, stuffed like a right one.
        const CheckRegister c = b.check();
        b.putByte(static_cast<uint8_t>(c.low ^ 0x5A));
        b.putByte(c.high);
        b.putRaw(kFrameEscape);
        b.putRaw(kFrameEnd);
    } else {
        b.finish();
    }
    wire.resize(b.size());
    const uint64_t due = reply ? now + config_.faults.lateMs : now;
    output_.push_back({due, std::move(wire)});
}

void SimDevice::receive(uint8_t byte, uint64_t now) {
    if (power_ == Power::Off) {
        // The user switches the device on while the PC is already calling.
        power_ = Power::PoweringUp;
        poweredAt_ = now + powerUpMs_;
        return;
    }
    if (power_ == Power::PoweringUp) {
        if (now < poweredAt_) return;
        power_ = Power::Awake;
    }
    if (now < restartUntil_) return;
    if (byte == kWakeUpByte && !decoder_.inFrame()) {
        const bool again = answered_ && now - lastAnswer_ >= kWakeReanswerMs &&
                           (lastFrame_ == 0 || now - lastFrame_ >= kWakeQuietAfterFrameMs);
        if (!answered_ || again) answerWakeUp(now);
    }
    switch (decoder_.push(byte)) {
    case FrameDecoder::Event::Frame: handleFrame(now); break;
    case FrameDecoder::Event::BadFrame: handleBadFrame(now); break;
    default: break;
    }
}

void SimDevice::answerWakeUp(uint64_t now) {
    // The device announces itself with its identify reply, twice: the PC
    // counts the first one's bytes as the answer and reads the second.
    const size_t before = output_.size();
    sendFrame(CMD_IDENTIFY, identifyReply(), now, false);
    sendFrame(CMD_IDENTIFY, identifyReply(), now, false);
    int counted = 0;
    for (size_t i = before; i < output_.size(); ++i) counted += countsAsAnswer(output_[i].bytes);
    if (counted < 2 * kWakeUpAnswerBytes) output_.push_back({now, std::vector<uint8_t>(2 * kWakeUpAnswerBytes, 0xAA)});
    answered_ = true;
    lastAnswer_ = now;
    report_.wokeUp = true;
}

std::vector<uint8_t> SimDevice::identifyReply() const {
    const auto zms = installed_.find(ZmsProgram);
    const uint16_t stationVersion = isStation() && zms != installed_.end() ? zms->second : 0;
    return {static_cast<uint8_t>(stationVersion >> 8), static_cast<uint8_t>(stationVersion),
            kIdentifyConstant[0], kIdentifyConstant[1], kIdentifyConstant[2],
            static_cast<uint8_t>(deviceType_ >> 8), static_cast<uint8_t>(deviceType_),
            0x00, 0x01};
}

void SimDevice::descriptorFor(int kind, uint8_t* out) const {
    std::memset(out, 0, kDescriptorSize);
    const auto it = installed_.find(kind);
    if (it == installed_.end()) return;  // nothing installed: no size, no line on the PC
    const ComponentDescriptor offered = package_.descriptor(static_cast<ComponentKind>(kind));
    if (offered.sizeCode() != 0 && offered.sizeCode() != 0xFFFF) {
        std::memcpy(out, offered.bytes, kDescriptorSize);
    } else {
        out[8] = 0x07;  // some size, so that the PC shows the installed version
        out[9] = 0xF0;
    }
    out[0] = static_cast<uint8_t>(it->second >> 8);
    out[1] = static_cast<uint8_t>(it->second);
}

void SimDevice::checkRequest(uint8_t command, const uint8_t* data, size_t size, const std::vector<uint8_t>& expected,
                             const std::vector<bool>& fromHeader) {
    bool header = false;
    bool other = false;
    for (size_t i = 0; i < std::min(size, expected.size()); ++i) {
        if (data[i] == expected[i]) continue;
        (fromHeader[i] ? header : other) = true;
    }
    if (size != expected.size()) {
        // Echo suppression: the request, its check value, then zero bytes.
        std::vector<uint8_t> covered{command};
        covered.insert(covered.end(), expected.begin(), expected.end());
        const uint16_t crc = crc16(covered.data(), covered.size());
        const size_t n = expected.size();
        bool padded = size > n + 2 && data[n] == static_cast<uint8_t>(crc) && data[n + 1] == static_cast<uint8_t>(crc >> 8);
        for (size_t i = n + 2; padded && i < size; ++i) padded = data[i] == 0;
        if (!padded) other = true;
    }
    if (header) ++report_.headerMismatches;
    if (other) ++report_.protocolErrors;
}

void SimDevice::handleFrame(uint64_t now) {
    lastFrame_ = now;
    const uint8_t* data = decoder_.data();
    const size_t size = decoder_.dataSize();
    switch (decoder_.command()) {
    case CMD_IDENTIFY: handleIdentify(data, size, now); break;
    case CMD_STATE: handleState(data, size, now); break;
    case CMD_TRANSFER: handleTransfer(data, size, now); break;
    case CMD_BLOCK: handleBlock(data, size, now); break;
    case CMD_RELAY:
        checkRequest(CMD_RELAY, data, size, {}, {});
        if (isStation()) {
            sendFrame(CMD_RELAY, {}, now);
            relayRequested_ = true;
        } else {
            ++report_.protocolErrors;
        }
        break;
    default: ++report_.protocolErrors; break;
    }
}

void SimDevice::handleBadFrame(uint64_t now) {
    ++report_.badFrames;
    if (phase_ == Phase::AwaitBlock) blockDamaged(now);
}

void SimDevice::blockDamaged(uint64_t now) {
    if (isStation() || nextIndex_ != 0 || config_.damagedLast == DamagedLast::AskAgain) {
        retryBlock(now);
        return;
    }
    // The last block of a component: this clock restarts as after a complete
    // component and asks for the block again once the PC has identified it.
    if (retries_ >= config_.maxRetries) {
        retryBlock(now);  // gives up
        return;
    }
    ++retries_;
    ++report_.retried;
    phase_ = Phase::AwaitReidentify;
    redoLastBlock_ = true;
    blockDeadline_ = kNever;
    restartUntil_ = now + config_.restartMs;
    decoder_.reset();
    identifiedSinceComponent_ = false;
    stateSinceComponent_ = false;
}

void SimDevice::handleIdentify(const uint8_t* data, size_t size, uint64_t now) {
    // PC version, the three constant bytes, the device type the PC announces
    // (its own choice, or by package size) and header 0x100..0x11F.
    uint16_t type = config_.pcDeviceType;
    if (type == 0) type = package_.blockCount >= 256 ? kDeviceTypeNewClock : 0x0000;
    const uint8_t fixed[] = {static_cast<uint8_t>(config_.pcVersion >> 8),
                             static_cast<uint8_t>(config_.pcVersion),
                             kIdentifyConstant[0],
                             kIdentifyConstant[1],
                             kIdentifyConstant[2],
                             static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type)};
    std::vector<uint8_t> expected;
    std::vector<bool> fromHeader;
    append(expected, fromHeader, fixed, sizeof fixed, false);
    append(expected, fromHeader, package_.header + kIdentifyHeaderOffset, kIdentifyHeaderSize, true);
    checkRequest(CMD_IDENTIFY, data, size, expected, fromHeader);
    identifiedSinceComponent_ = true;
    sendFrame(CMD_IDENTIFY, identifyReply(), now);
}

void SimDevice::handleState(const uint8_t* data, size_t size, uint64_t now) {
    // The PC picks the form by the type this device announced: a club
    // station gets header 0x3C0..0x3FF and 256 zero bytes; any other device
    // header 0x000..0x0FF, then 0x380..0x3BF from PC version 0x0200 on.
    std::vector<uint8_t> expected;
    std::vector<bool> fromHeader;
    if (deviceType_ == kDeviceTypeClubStation) {
        append(expected, fromHeader, package_.header + kStateStationHeaderOffset, kStatePieceSize, true);
        const std::vector<uint8_t> zeros(kStateStationZeros + kStatePieceSize, 0);
        append(expected, fromHeader, zeros.data(), zeros.size(), false);
    } else {
        append(expected, fromHeader, package_.header + kStateClockHeaderOffset, kStateClockHeaderSize, true);
        if (config_.pcVersion >= kPcVersionWithBios)
            append(expected, fromHeader, package_.header + kStateBiosHeaderOffset, kStatePieceSize, true);
    }
    checkRequest(CMD_STATE, data, size, expected, fromHeader);
    if (identifiedSinceComponent_) stateSinceComponent_ = true;
    // The reply carries the BIOS descriptors exactly when the PC reads them:
    // a device type of 0x2000 or higher and a package of 256 or more blocks.
    const bool withBios = deviceType_ >= kDeviceTypeWithBios && package_.blockCount >= 256;
    std::vector<uint8_t> reply(kStateReplyBaseSize + (withBios ? kStateReplyBiosSize : 0), 0);
    if (!isStation()) {
        descriptorFor(WexProgramV2, reply.data());
        descriptorFor(TqdProgramV2, reply.data() + 32);
        if (withBios) {
            descriptorFor(WexBios, reply.data() + 256);
            descriptorFor(TqdBios, reply.data() + 288);
        }
    }
    sendFrame(CMD_STATE, reply, now);
}

void SimDevice::buildPlan() {
    plans_.clear();
    current_ = 0;
    if (config_.faults.requestNothing) return;
    for (int kind : wantedKinds(role_)) {
        const ComponentKind k = static_cast<ComponentKind>(kind);
        if (!package_.isPresent(k)) continue;
        const uint16_t offered = package_.component(k).version;
        const auto it = installed_.find(kind);
        if (it != installed_.end() && it->second == offered) continue;
        // Only what the layout can carry; a component larger than its region
        // is asked for as far as the region goes.
        const uint32_t blocks = std::min(package_.componentBlocks(k), regionSize(package_.blockCount, kind));
        if (blocks == 0) continue;
        Plan p;
        p.kind = kind;
        p.wireKind = static_cast<uint8_t>(kind);
        if (role_ == Role::OldClock) {
            // The version-1 form: the TQD program by block number alone
            // (kind 0), the WEX program as kind 1; a 96-block package holds
            // one program, asked for by block number alone.
            const bool small = package_.blockCount != 256 && package_.blockCount != 320;
            p.wireKind = (small || kind == TqdProgramV2) ? 0 : WexProgramV1;
        }
        p.oldVersion = it != installed_.end() ? it->second : 0;
        p.newVersion = offered;
        p.blocks = blocks;
        p.intact.assign(blocks, false);
        p.matching.assign(blocks, false);
        plans_.push_back(std::move(p));
    }
}

void SimDevice::handleTransfer(const uint8_t* data, size_t size, uint64_t now) {
    const std::vector<uint8_t> password(kTransferPassword, kTransferPassword + kTransferPasswordLength);
    const uint32_t errorsBefore = report_.protocolErrors;
    checkRequest(CMD_TRANSFER, data, size, password, std::vector<bool>(password.size(), false));
    if (report_.protocolErrors != errorsBefore) return;  // not the password: no transfer
    report_.transferStarted = true;
    switch (phase_) {
    case Phase::AwaitReidentify:
        if (identifiedSinceComponent_ && stateSinceComponent_) {
            ++report_.reidentifications;
        } else {
            ++report_.protocolErrors;
        }
        if (redoLastBlock_) {
            redoLastBlock_ = false;
            requestBlock(now);  // nextIndex_ is still 0
            return;
        }
        ++current_;
        continueTransfer(now);
        return;
    case Phase::AwaitBlock:
    case Phase::AwaitOutside:
        // The PC started over in the middle of a component.
        ++report_.protocolErrors;
        [[fallthrough]];
    default:
        closeReport();  // a repeated update in one session: keep what the earlier one did
        reported_ = false;
        buildPlan();
        if (config_.faults.outside && !outsideAsked_ && !plans_.empty()) {
            requestOutside(now);
            return;
        }
        continueTransfer(now);
        return;
    }
}

void SimDevice::requestOutside(uint64_t now) {
    // A block number of 96 in a 96-block package, or block 32 of the TQD
    // BIOS, whose region holds 32 blocks: the PC must not answer with a block.
    const bool small = package_.blockCount != 256 && package_.blockCount != 320;
    const std::vector<uint8_t> request = small ? std::vector<uint8_t>{0xF4, 96} : std::vector<uint8_t>{0xF6, 32};
    sendFrame(CMD_BLOCK_REQUEST, request, now);
    outsideAsked_ = true;
    ++report_.outsideRequests;
    phase_ = Phase::AwaitOutside;
    blockDeadline_ = now + config_.faults.lateMs + config_.blockWaitMs;
}

void SimDevice::continueTransfer(uint64_t now) {
    if (current_ >= plans_.size()) {
        endTransfer(now);
        return;
    }
    nextIndex_ = plans_[current_].blocks - 1;
    retries_ = 0;
    lastBlockDamaged_ = false;
    requestBlock(now);
}

uint8_t SimDevice::requestNumber(const Plan& p, uint32_t index) const {
    const uint8_t k = p.wireKind;
    return static_cast<uint8_t>((k == 1 || k == 3 || k == 5) ? 95 - index : index);
}

void SimDevice::requestBlock(uint64_t now) {
    const Plan& p = plans_[current_];
    const uint8_t number = requestNumber(p, nextIndex_);
    if (p.wireKind == 0) {
        sendFrame(CMD_BLOCK_REQUEST, {number}, now);
    } else {
        sendFrame(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + p.wireKind), number}, now);
    }
    ++report_.requested;
    phase_ = Phase::AwaitBlock;
    blockDeadline_ = now + config_.faults.lateMs + config_.blockWaitMs;
}

void SimDevice::retryBlock(uint64_t now) {
    if (retries_ >= config_.maxRetries) {
        phase_ = Phase::Abandoned;
        blockDeadline_ = kNever;
        report_.gaveUp = true;
        return;
    }
    ++retries_;
    ++report_.retried;
    requestBlock(now);
}

void SimDevice::handleBlock(const uint8_t* data, size_t size, uint64_t now) {
    if (phase_ == Phase::AwaitOutside) {
        ++report_.outsideAnswered;
        ++report_.protocolErrors;
        continueTransfer(now);
        return;
    }
    if (phase_ != Phase::AwaitBlock) {
        ++report_.protocolErrors;
        return;
    }
    Plan& p = plans_[current_];
    const uint8_t number = requestNumber(p, nextIndex_);
    const Answer a = expectedAnswer(package_, p.wireKind, number);
    // Kind byte (for kinds 3 to 7), block number, the stored record.
    const size_t offset = a.kindByte ? 1 : 0;
    const bool shapeOk = a.stored >= 0 && size == offset + 1 + kBlockRecordSize &&
                         (!a.kindByte || data[0] == kKindByteBase + p.wireKind) && data[offset] == number;
    ++report_.received;
    if (!shapeOk && isStaleCopy(data, size, offset)) {
        // A second copy of a block already taken intact (the PC answered a
        // request that was sent twice): dropped, the block asked for is still
        // awaited. Asking again here would make every later block come twice.
        return;
    }
    if (!shapeOk) {
        // Not the block asked for: ask again.
        ++report_.mismatched;
        blockDamaged(now);
        return;
    }
    if (nextIndex_ == 0 && config_.faults.damageLastBlock && !lastBlockDamaged_) {
        // As if a bit had flipped on the way: the check value fails.
        lastBlockDamaged_ = true;
        ++report_.badFrames;
        blockDamaged(now);
        return;
    }
    ++blocksReceived_;
    const bool same =
        std::memcmp(data + offset + 1, package_.block(static_cast<uint32_t>(a.stored)), kBlockRecordSize) == 0;
    if (!same) ++report_.mismatched;
    p.intact[nextIndex_] = true;
    p.matching[nextIndex_] = same;
    retries_ = 0;
    if (nextIndex_ == 0) {
        componentDone(now);
        return;
    }
    --nextIndex_;
    requestBlock(now);
}

bool SimDevice::isStaleCopy(const uint8_t* data, size_t size, size_t offset) const {
    const Plan& p = plans_[current_];
    if (size < offset + 1 + kBlockRecordSize) return false;
    if (offset == 1 && data[0] != static_cast<uint8_t>(kKindByteBase + p.kind)) return false;
    for (uint32_t i = nextIndex_ + 1; i < p.blocks; ++i) {
        if (deviceBlockNumber(static_cast<uint8_t>(p.kind), i) != data[offset]) continue;
        const int stored = componentStoredBlock(package_.blockCount, static_cast<uint8_t>(p.kind), i);
        return p.intact[i] && stored >= 0 &&
               std::memcmp(data + offset + 1, package_.block(static_cast<uint32_t>(stored)), kBlockRecordSize) == 0;
    }
    return false;
}

void SimDevice::componentDone(uint64_t now) {
    Plan& p = plans_[current_];
    p.completed = true;
    blockDeadline_ = kNever;
    // The new image is kept only when every block arrived as packaged.
    if (std::all_of(p.matching.begin(), p.matching.end(), [](bool b) { return b; })) installed_[p.kind] = p.newVersion;
    if (isStation()) {
        ++current_;
        continueTransfer(now);
        return;
    }
    // A loft clock restarts after each component; the PC identifies it anew.
    phase_ = Phase::AwaitReidentify;
    restartUntil_ = now + config_.restartMs;
    decoder_.reset();
    identifiedSinceComponent_ = false;
    stateSinceComponent_ = false;
}

void SimDevice::endTransfer(uint64_t now) {
    if (config_.faults.endWithFF) {
        sendFrame(CMD_BLOCK_REQUEST, {kNoFurtherBlock}, now);
    } else {
        sendFrame(CMD_TRANSFER, {}, now);
    }
    phase_ = Phase::Ended;
    blockDeadline_ = kNever;
}

void SimDevice::tick(uint64_t now) {
    if (phase_ == Phase::AwaitBlock && now >= blockDeadline_) retryBlock(now);
    // No answer to the request outside a region, as it should be: go on.
    if (phase_ == Phase::AwaitOutside && now >= blockDeadline_) continueTransfer(now);
}

uint64_t SimDevice::nextDeadline() const {
    return (phase_ == Phase::AwaitBlock || phase_ == Phase::AwaitOutside) ? blockDeadline_ : kNever;
}

void SimDevice::closeReport() {
    if (reported_) return;
    reported_ = true;
    for (const Plan& p : plans_) {
        ComponentResult c;
        c.device = name_;
        c.kind = p.kind;
        c.oldVersion = p.oldVersion;
        c.newVersion = p.newVersion;
        c.blocks = p.blocks;
        c.blocksIntact = static_cast<uint32_t>(std::count(p.intact.begin(), p.intact.end(), true));
        c.blocksMatching = static_cast<uint32_t>(std::count(p.matching.begin(), p.matching.end(), true));
        c.completed = p.completed;
        c.verified = p.completed && c.blocksMatching == p.blocks;
        for (uint32_t i = 0; i < p.blocks;) {
            if (p.intact[i]) {
                ++i;
                continue;
            }
            uint32_t last = i;
            while (last + 1 < p.blocks && !p.intact[last + 1]) ++last;
            if (!c.missing.empty()) c.missing += ',';
            c.missing += std::to_string(i);
            if (last > i) c.missing += '-' + std::to_string(last);
            i = last + 1;
        }
        report_.neverReceived += p.blocks - c.blocksIntact;
        report_.components.push_back(c);
    }
    plans_.clear();
}

SimSession::SimSession(const DeviceConfig& config, const UpdatePackage& package, std::map<int, uint16_t>& installed)
    : config_(config) {
    report_.device = roleName(config.role);
    const uint16_t type = config.deviceType ? config.deviceType : defaultDeviceType(config.role);
    const char* frontName = config.role == Role::StationClock ? "station" : roleName(config.role);
    front_ = std::make_unique<SimDevice>(frontName, config.role, type, config.powerUpMs, config, package, installed,
                                         report_, output_);
    if (config.role == Role::StationClock) {
        const uint16_t clockType = config.clockType ? config.clockType : defaultDeviceType(Role::Clock);
        behind_ = std::make_unique<SimDevice>("clock", Role::Clock, clockType, config.clockPowerUpMs, config, package,
                                              installed, report_, output_);
    }
}

SimDevice& SimSession::active() { return relaying_ && behind_ ? *behind_ : *front_; }
const SimDevice& SimSession::active() const { return relaying_ && behind_ ? *behind_ : *front_; }

void SimSession::receive(const uint8_t* data, size_t length, uint64_t now) {
    if (length == 0) return;
    lastReceived_ = now;
    if (config_.faults.echo) output_.push_back({now, std::vector<uint8_t>(data, data + length)});
    for (size_t i = 0; i < length; ++i) {
        if (relaying_) {
            if (behind_) behind_->receive(data[i], now);
            continue;
        }
        front_->receive(data[i], now);
        if (front_->relayRequested()) {
            relaying_ = true;
            report_.relayed = true;
        }
    }
}

void SimSession::tick(uint64_t now) {
    front_->tick(now);
    if (behind_) behind_->tick(now);
}

void SimSession::takeOutput(uint64_t now, std::vector<uint8_t>& out) {
    for (auto it = output_.begin(); it != output_.end();) {
        if (it->due <= now) {
            if (!config_.faults.silent) out.insert(out.end(), it->bytes.begin(), it->bytes.end());
            it = output_.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t SimSession::nextDeadline() const {
    uint64_t next = std::min(front_->nextDeadline(), behind_ ? behind_->nextDeadline() : kNever);
    for (const PendingOutput& o : output_) next = std::min(next, o.due);
    if (active().done() || (relaying_ && !behind_)) next = std::min(next, lastReceived_ + config_.lingerMs);
    return next;
}

bool SimSession::dropRequested() const {
    if (config_.faults.dropAfterBlocks == 0) return false;
    const uint32_t blocks = front_->blocksReceived() + (behind_ ? behind_->blocksReceived() : 0);
    return blocks >= config_.faults.dropAfterBlocks;
}

bool SimSession::finished(uint64_t now) const {
    if (!output_.empty()) return false;
    const bool nothingLeft = active().done() || (relaying_ && !behind_);
    return nothingLeft && now >= lastReceived_ + config_.lingerMs;
}

const SessionReport& SimSession::close() {
    if (closed_) return report_;
    closed_ = true;
    front_->closeReport();
    if (behind_) behind_->closeReport();
    report_.transferEnded = active().transferEnded();
    if (dropRequested()) report_.linkDropped = true;
    return report_;
}

}  // namespace korvel::sim
