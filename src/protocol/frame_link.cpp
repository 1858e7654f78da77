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
// How late the echo of a frame may come after the line has carried it: USB
// adapters with large FIFOs and TCP device servers hand it back in batches.
constexpr uint32_t kEchoLatencyBoundMs = 500;
}  // namespace

uint32_t lineTimeMs(const ByteLink& link, size_t bytes) {
    const uint32_t perSecond = link.bytesForDuration(1000) - 1;
    if (perSecond == 0) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 1000 + perSecond - 1) / perSecond);
}

FrameLink::FrameLink(ByteLink& link, JobContext& job, bool echo) : link_(link), job_(job), echo_(echo) {}

void FrameLink::beginFrame(uint8_t command) { builder_.begin(command); }
void FrameLink::putByte(uint8_t b) { builder_.putByte(b); }
void FrameLink::putWord(uint16_t w) { builder_.putWord(w); }
void FrameLink::putBytes(const uint8_t* source, size_t n) { builder_.putBytes(source, n); }

bool FrameLink::sendFrame() {
    lastFrameBytes_ = 0;
    if (!echo_) {
        builder_.finish();
        if (builder_.overflowed()) return false;
        pauseMs(kSendPauseMs);
        lastFrameBytes_ = builder_.size();
        return link_.sendBytes(builder_.data(), static_cast<int32_t>(builder_.size()));
    }
    // The line hands back what we send: pad so that the whole echo is in by
    // the time the transmitter is idle, drop it, then send the end code.
    builder_.finishEcho();
    if (builder_.overflowed()) return false;
    if (!link_.sendBytes(builder_.data(), static_cast<int32_t>(builder_.size()))) return false;
    dropEcho(builder_.size());
    lastFrameBytes_ = builder_.size() + 1;
    if (!link_.sendByte(kFrameEnd)) return false;
    // The end code's echo comes back ahead of any reply, since the device
    // answers only once the code has crossed the line: the next read drops it.
    echoEndPending_ = true;
    return true;
}

void FrameLink::dropEcho(size_t count) {
    // An echo that lags behind the transmitter (a large adapter FIFO, a TCP
    // device server) would still be on its way after a purge, and our own
    // request would be read as the reply: read back exactly what was sent.
    const uint32_t lineMs = lineTimeMs(link_, count);
    link_.waitForTransmitComplete(lineMs + kEchoLatencyBoundMs);
    MillisecondClock clock;
    clock.setDeadline(lineMs + kEchoLatencyBoundMs);
    size_t dropped = 0;
    while (dropped < count) {
        if (link_.readByte() >= 0) {
            ++dropped;
            continue;
        }
        const uint32_t left = clock.remainingMs();
        if (left == 0 || job_.pollStop() || !link_.waitForReceiveData(left)) break;
    }
    // Whatever else has arrived by now is echo too (the device speaks only
    // after the end code).
    link_.discardReceived();
}

FrameError FrameLink::silenceError() const {
    if (stopSeen_) return FrameError::Stopped;
    if (!link_.isOpen()) return FrameError::LinkClosed;
    return FrameError::NoReply;
}

FrameError FrameLink::cutShortError() const {
    // A frame whose bytes stop coming lost one on the way (its end code, say).
    const FrameError e = silenceError();
    return e == FrameError::NoReply ? FrameError::Damaged : e;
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
    if (b < 0) {
        if (!link_.waitForReceiveData(timeoutMs)) return -1;
        b = link_.readByte();
    }
    if (echoEndPending_ && b >= 0) {
        echoEndPending_ = false;
        if (b == kFrameEnd) return readLineByte(timeoutMs);
    }
    return b;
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
    lastError_ = FrameError::None;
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
                if (c >= kFrameByteControl) {
                    lastError_ = c == kFrameByteTimeout ? cutShortError() : FrameError::Damaged;
                    return false;
                }
                command = static_cast<uint8_t>(c);
                return true;
            }
        }
        // A stop request fails every read at once; waiting out the deadline
        // would only spin.
        if (stopSeen_) {
            lastError_ = FrameError::Stopped;
            return false;
        }
        // Nor can a link that has gone away bring anything more once what
        // it left behind has been read.
        if (b < 0 && !link_.isOpen()) {
            lastError_ = FrameError::LinkClosed;
            return false;
        }
        wait = clock.remainingMs();
        if (wait == 0) {
            lastError_ = silenceError();
            return false;
        }
    }
}

bool FrameLink::getByte(uint8_t& out) {
    const uint16_t v = readFrameByte();
    if (v >= kFrameByteControl) {
        lastError_ = v == kFrameByteTimeout ? cutShortError() : FrameError::Damaged;
        return false;
    }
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
        if (v >= kFrameByteControl) {
            if (v == kFrameByteEnd && receiveCheck_.isZero()) return true;
            lastError_ = v == kFrameByteTimeout ? cutShortError() : FrameError::Damaged;
            return false;
        }
        if (skipped == kMaxSkippedBytes) {
            lastError_ = FrameError::Damaged;
            return false;
        }
    }
}

}  // namespace korvel
