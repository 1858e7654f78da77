#include "protocol/frame_link.h"

#include "channel/byte_link.h"
#include "channel/clock.h"
#include "platform/sync.h"
#include "protocol/commands.h"
#include "protocol/job_context.h"

namespace korvel {

namespace {
// Lets the line turn round before a frame goes out.
constexpr uint32_t kSendPauseMs = 3;
}  // namespace

FrameLink::FrameLink(ByteLink& link, JobContext& job, bool echo) : link_(link), job_(job), echo_(echo) {}

void FrameLink::beginFrame(uint8_t command) { builder_.begin(command); }
void FrameLink::putByte(uint8_t b) { builder_.putByte(b); }
void FrameLink::putWord(uint16_t w) { builder_.putWord(w); }
void FrameLink::putBytes(const uint8_t* source, size_t n) { builder_.putBytes(source, n); }

bool FrameLink::sendFrame() {
    if (!echo_) {
        builder_.finish();
        if (builder_.overflowed()) return false;
        sleepMs(kSendPauseMs);
        return link_.sendBytes(builder_.data(), static_cast<int32_t>(builder_.size()));
    }
    // The line hands back what we send: pad so that the whole echo is in by
    // the time the transmitter is idle, purge it, then send the end code.
    builder_.finishEcho();
    if (builder_.overflowed()) return false;
    if (!link_.sendBytes(builder_.data(), static_cast<int32_t>(builder_.size()))) return false;
    link_.waitForTransmitComplete(kInfinite);
    link_.discardReceived();
    return link_.sendByte(kFrameEnd);
}

bool FrameLink::sendBlockFrame(int kindByte, uint8_t blockNumber, const uint8_t* record) {
    beginFrame(CMD_BLOCK);
    if (kindByte >= 0) putByte(static_cast<uint8_t>(kindByte));
    putByte(blockNumber);
    putBytes(record, kBlockRecordSize);
    return sendFrame();
}

int16_t FrameLink::readLineByte(uint32_t timeoutMs) {
    if (job_.pollStop()) {
        stopSeen_ = true;
        return -1;
    }
    int16_t b = link_.readByte();
    if (b >= 0) return b;
    if (!link_.waitForReceiveData(timeoutMs)) return -1;
    return link_.readByte();
}

uint16_t FrameLink::readFrameByte() {
    int16_t b = readLineByte(kFrameByteWaitMs);
    if (b < 0) return kFrameByteTimeout;
    if (b == kFrameEscape) {
        b = readLineByte(kFrameByteWaitMs);
        switch (b) {
        case -1: return kFrameByteTimeout;
        case kFrameStuffedEscape: break;
        case kFrameEnd: return kFrameByteEnd;
        case kFrameAck: return kFrameByteAck;
        case kFrameReject: return kFrameByteReject;
        default: return kFrameByteReject;
        }
        b = kFrameEscape;
    }
    receiveCheck_.fold(static_cast<uint8_t>(b));
    return static_cast<uint16_t>(b);
}

bool FrameLink::awaitFrame(uint32_t timeoutMs, uint8_t& command) {
    command = 0;
    stopSeen_ = false;
    MillisecondClock clock;
    clock.setDeadline(timeoutMs);
    uint32_t wait = timeoutMs;
    for (;;) {
        int16_t b = readLineByte(wait);
        while (b == kFrameEscape) {
            b = readLineByte(clock.remainingMs());
            if (b == kFrameHead) {
                receiveCheck_.clear();
                const uint16_t c = readFrameByte();
                if (c >= kFrameByteControl) return false;
                command = static_cast<uint8_t>(c);
                return true;
            }
        }
        // A stop request fails every read at once; waiting out the deadline
        // would only spin.
        if (stopSeen_) return false;
        wait = clock.remainingMs();
        if (wait == 0) return false;
    }
}

bool FrameLink::getByte(uint8_t& out) {
    const uint16_t v = readFrameByte();
    if (v >= kFrameByteControl) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

bool FrameLink::getWord(uint16_t& out) {
    uint8_t high = 0;
    uint8_t low = 0;
    out = 0;
    if (!getByte(high) || !getByte(low)) return false;
    out = static_cast<uint16_t>(high << 8 | low);
    return true;
}

bool FrameLink::getBytes(size_t n, uint8_t* destination) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = 0;
        if (!getByte(b)) return false;
        if (destination) destination[i] = b;
    }
    return true;
}

bool FrameLink::finishFrame() {
    for (uint32_t skipped = 0;; ++skipped) {
        const uint16_t v = readFrameByte();
        if (v >= kFrameByteControl) return v == kFrameByteEnd && receiveCheck_.isZero();
        if (skipped == kMaxSkippedBytes) return false;
    }
}

}  // namespace korvel
