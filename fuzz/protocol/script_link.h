// A device side played from a script, for fuzzing the PC's protocol code and
// for replaying saved fuzz inputs: an in-memory ByteLink whose incoming bytes
// arrive in timed turns, on a fake clock that only its waits move forward, so
// a wait that times out costs no real time.
//
// Script language (every byte of a fuzz input after its header), one token
// after another; the bytes of the tokens between two turn marks form a turn:
//   00xxxxxx          raw: the next (x + 1) input bytes as they are
//   01tcfdhh C L ...  a frame with command C and (hh << 8 | L) data bytes,
//                     times 4 when d is set (over-long frames); the data are
//                     the next input bytes when f is set, else the byte after
//                     L repeated; c damages the check value, t leaves out the
//                     end code
//   10xxxxxx          a new turn that arrives x * 50 ms after the PC wanted
//                     the previous one's bytes (0 .. 3150 ms: late answers)
//   11xxxxxx          a ready-made piece (x mod 16): see appendMacro
// Turn k + 1 is scheduled when the PC has taken every byte of turn k and
// looks for more. After the last turn the line is silent.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel/byte_link.h"
#include "channel/clock.h"
#include "channel/thread_exception.h"
#include "platform/sync.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"

namespace korvel::fuzz {

// ------------------------------------------------------------ fake time

// Nanosecond ticks that move only when a script link waits or the code
// under test pauses (the protocol's 3 ms before each frame, the 20 ms steps
// of the completion animation), so a fuzz input costs no real time for them.
inline std::atomic<int64_t>& fakeNowNs() {
    static std::atomic<int64_t> now{int64_t{1} << 40};
    return now;
}
inline bool fakeCounter(int64_t* ticks) {
    *ticks = fakeNowNs().load();
    return true;
}
inline bool fakeFrequency(int64_t* perSecond) {
    *perSecond = 1000000000;
    return true;
}
inline void advanceMs(uint64_t ms) { fakeNowNs().fetch_add(static_cast<int64_t>(ms) * 1000000); }
inline void fakeSleep(uint32_t ms) { advanceMs(ms); }
inline const TickSource& fakeTicks() {
    static const TickSource source{fakeCounter, fakeFrequency, fakeSleep};
    return source;
}
inline uint64_t fakeMs() { return static_cast<uint64_t>(fakeNowNs().load() / 1000000); }

// Installs the fake clock for its lifetime.
class FakeTimeScope {
public:
    FakeTimeScope() { setTickSource(&fakeTicks()); }
    ~FakeTimeScope() { setTickSource(nullptr); }
    FakeTimeScope(const FakeTimeScope&) = delete;
    FakeTimeScope& operator=(const FakeTimeScope&) = delete;
};

// ------------------------------------------------------------ script

struct Turn {
    uint32_t delayMs = 0;
    std::vector<uint8_t> bytes;
    bool drop = false;  // the line goes away when this turn arrives
};

// The device's replies the ready-made pieces use.
inline std::vector<uint8_t> frameBytes(uint8_t command, const std::vector<uint8_t>& data, bool damage = false,
                                       bool withEnd = true) {
    std::vector<uint8_t> out(2 * data.size() + 16);
    size_t n = buildFrame(out.data(), out.size(), command, data.data(), data.size());
    if (n >= 4 && damage) out[n - 3] ^= 0x01;  // last check byte (or its stuffing pair)
    if (n >= 2 && !withEnd) n -= 2;
    // Shrink by erasing: resize's growing path draws a false overflow
    // warning from MinGW's gcc here.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    return out;
}

inline std::vector<uint8_t> identifyReply(uint16_t type, uint16_t version = 0x0105) {
    return frameBytes(CMD_IDENTIFY, {uint8_t(version >> 8), uint8_t(version), 1, 2, 3, uint8_t(type >> 8),
                                     uint8_t(type), 0, 0});
}

inline std::vector<uint8_t> stateReply(bool withBios) {
    std::vector<uint8_t> d(withBios ? 320 : 256, 0);
    d[0] = 0x02, d[1] = 0x10, d[8] = 0x10;    // WEX program 2.10
    d[32] = 0x03, d[33] = 0x01, d[40] = 0x10; // TQD program 3.01
    if (withBios) {
        d[256] = 0x02, d[257] = 0x01, d[264] = 0x01;
        d[288] = 0x02, d[289] = 0x02, d[296] = 0x01;
    }
    return frameBytes(CMD_STATE, d);
}

class ScriptReader {
public:
    ScriptReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool more() const { return i_ < n_; }
    uint8_t next() { return i_ < n_ ? p_[i_++] : 0; }
    size_t left() const { return n_ - i_; }
    const uint8_t* here() const { return p_ + i_; }
    void skip(size_t k) { i_ += std::min(k, left()); }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

// Ready-made pieces, so that a short input reaches the deep states.
inline void appendMacro(uint8_t k, ScriptReader& in, Turn& turn) {
    auto add = [&](const std::vector<uint8_t>& v) { turn.bytes.insert(turn.bytes.end(), v.begin(), v.end()); };
    switch (k % 16) {
        case 0: add(std::vector<uint8_t>(kWakeUpAnswerBytes, 0xA5)); break;  // answers the wake-up stream
        case 1: add(identifyReply(kDeviceTypeNewClock)); break;
        case 2: add(identifyReply(kDeviceTypeClubStation)); break;
        case 3: add(identifyReply(0x1000)); break;
        case 4: {
            const uint8_t hi = in.next(), lo = in.next();
            add(identifyReply(static_cast<uint16_t>(hi << 8 | lo)));
            break;
        }
        case 5: add(stateReply(true)); break;
        case 6: add(stateReply(false)); break;
        case 7: add(frameBytes(CMD_RELAY, {})); break;
        case 8: add(frameBytes(CMD_TRANSFER, {})); break;  // the device's transfer end
        case 9: {
            const uint8_t kind = in.next(), block = in.next();
            add(frameBytes(CMD_BLOCK_REQUEST, {kind, block}));
            break;
        }
        case 10: add(frameBytes(CMD_BLOCK_REQUEST, {in.next()})); break;
        case 11: add(frameBytes(CMD_BLOCK_REQUEST, {kNoFurtherBlock})); break;
        case 12: turn.drop = true; break;
        case 13: add({kFrameEscape, kFrameAck}); break;
        case 14: add({kFrameEscape, kFrameReject}); break;
        default: add({kFrameEscape, kFrameHead}); break;
    }
}

inline std::vector<Turn> parseScript(const uint8_t* data, size_t size) {
    std::vector<Turn> turns(1);
    ScriptReader in(data, size);
    while (in.more()) {
        const uint8_t t = in.next();
        Turn& turn = turns.back();
        switch (t >> 6) {
            case 0: {
                const size_t k = std::min<size_t>((t & 0x3F) + 1u, in.left());
                turn.bytes.insert(turn.bytes.end(), in.here(), in.here() + k);
                in.skip(k);
                break;
            }
            case 1: {
                const uint8_t command = in.next();
                size_t length = static_cast<size_t>((t & 0x03) << 8 | in.next());
                if (t & 0x04) length *= 4;
                std::vector<uint8_t> body(length);
                if (t & 0x10) {
                    const size_t k = std::min(length, in.left());
                    std::copy(in.here(), in.here() + k, body.begin());
                    in.skip(k);
                } else {
                    std::fill(body.begin(), body.end(), in.next());
                }
                const std::vector<uint8_t> f = frameBytes(command, body, (t & 0x08) != 0, (t & 0x20) == 0);
                turn.bytes.insert(turn.bytes.end(), f.begin(), f.end());
                break;
            }
            case 2: {
                Turn next;
                next.delayMs = (t & 0x3Fu) * 50;
                turns.push_back(std::move(next));
                break;
            }
            default:
                appendMacro(t & 0x3F, in, turn);
                break;
        }
    }
    return turns;
}

// ------------------------------------------------------------ the link

class ScriptLink : public ByteLink {
public:
    // How long a wait on a dropped line lasts at most before it reports no
    // data, as the channel's sliced waits do.
    static constexpr uint32_t kDroppedWaitSliceMs = 500;

    ScriptLink(std::vector<Turn> turns, bool echo, uint32_t baudRate = 9600)
        : turns_(std::move(turns)), echo_(echo), baud_(baudRate) {}

    // Frames decoded from what the PC sent (good frames only).
    struct Sent {
        uint8_t command;
        std::vector<uint8_t> data;
    };

    std::vector<Sent> sentFrames() const {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    size_t rawBytesTaken() const {
        std::lock_guard<std::mutex> g(lock_);
        return taken_;
    }
    bool infiniteWaitSeen() const {
        std::lock_guard<std::mutex> g(lock_);
        return infiniteWait_;
    }
    int opens() const {
        std::lock_guard<std::mutex> g(lock_);
        return opens_;
    }
    // Sum of the delays of every turn, the longest the script can stretch time.
    uint64_t scriptDelayMs() const {
        std::lock_guard<std::mutex> g(lock_);
        uint64_t s = 0;
        for (const Turn& t : turns_) s += t.delayMs;
        return s;
    }
    size_t turnCount() const {
        std::lock_guard<std::mutex> g(lock_);
        return turns_.size();
    }
    // Turns the PC has received so far.
    size_t turnsDelivered() const {
        std::lock_guard<std::mutex> g(lock_);
        return next_;
    }
    // A new device behind the same link, for the next update: its script
    // starts afresh and a dropped line is back.
    void setScript(std::vector<Turn> turns) {
        std::lock_guard<std::mutex> g(lock_);
        turns_ = std::move(turns);
        next_ = 0;
        scheduled_ = false;
        rx_.clear();
        rxPos_ = 0;
        dropped_ = false;
        frames_.clear();
        decoder_.reset();
    }
    void failWaitsWithStop(bool on) {
        std::lock_guard<std::mutex> g(lock_);
        stopWaits_ = on;
    }

    // ByteLink.
    bool configureAndOpen(const std::string& name, uint32_t baudRate, char, uint8_t, uint8_t) override {
        std::lock_guard<std::mutex> g(lock_);
        name_ = name;
        baud_ = baudRate;
        open_ = true;
        ++opens_;
        return true;
    }
    bool startLink() override { return true; }
    bool stopLink() override {
        std::lock_guard<std::mutex> g(lock_);
        open_ = false;
        return true;
    }
    // Opened by the worker and not closed since (a dropped line stays open
    // until the worker closes it).
    bool portOpen() const {
        std::lock_guard<std::mutex> g(lock_);
        return open_;
    }
    bool isOpen() const override {
        std::lock_guard<std::mutex> g(lock_);
        return open_ && !dropped_;
    }
    std::string portName() const override {
        std::lock_guard<std::mutex> g(lock_);
        return name_;
    }
    uint32_t baudRate() const override { return baud_; }

    bool sendBytes(const uint8_t* data, int32_t length) override {
        if (length < 0) return false;
        std::lock_guard<std::mutex> g(lock_);
        if (!open_ || dropped_) return false;
        transmitted_ += length;
        if (echo_) rx_.insert(rx_.end(), data, data + length);
        for (int32_t i = 0; i < length; ++i) {
            if (decoder_.push(data[i]) == FrameDecoder::Event::Frame)
                frames_.push_back({decoder_.command(),
                                   std::vector<uint8_t>(decoder_.data(), decoder_.data() + decoder_.dataSize())});
        }
        return true;
    }
    bool sendByte(uint8_t byte) override { return sendBytes(&byte, 1); }

    int16_t readByte() override {
        std::lock_guard<std::mutex> g(lock_);
        deliverDue();
        if (rxPos_ >= rx_.size()) return -1;
        ++taken_;
        return rx_[rxPos_++];
    }

    bool waitForReceiveData(uint32_t timeoutMs) override {
        std::lock_guard<std::mutex> g(lock_);
        if (stopWaits_) throw new CThreadExeption(3);
        uint64_t wait = timeoutMs;
        if (timeoutMs == kInfinite) {
            infiniteWait_ = true;  // the protocol never waits for data without a limit
            wait = 3600000;
        }
        deliverDue();
        if (rxPos_ < rx_.size()) return true;
        // A line that has gone away brings nothing more; the wait ends after
        // one slice.
        if (dropped_ || !open_) {
            advanceMs(std::min<uint64_t>(wait, kDroppedWaitSliceMs));
            return false;
        }
        const uint64_t deadline = fakeMs() + wait;
        for (;;) {
            deliverDue();
            if (rxPos_ < rx_.size()) return true;
            if (dropped_) return false;
            if (next_ >= turns_.size() || arrival_ > deadline) {
                advanceMs(deadline - std::min(deadline, fakeMs()));
                return false;
            }
            advanceMs(arrival_ - std::min(arrival_, fakeMs()));
        }
    }
    bool waitForTransmitComplete(uint32_t) override {
        std::lock_guard<std::mutex> g(lock_);
        if (stopWaits_) throw new CThreadExeption(3);
        return true;
    }
    void discardReceived() override {
        std::lock_guard<std::mutex> g(lock_);
        rx_.clear();
        rxPos_ = 0;
    }
    int32_t transmittedTotal() const override {
        std::lock_guard<std::mutex> g(lock_);
        return transmitted_;
    }
    void resetTransmitTotal() override {
        std::lock_guard<std::mutex> g(lock_);
        transmitted_ = 0;
    }
    bool markTransmitIdle() override { return true; }
    uint32_t bytesForDuration(uint32_t ms) const override { return baud_ * ms / 10000 + 1; }
    void setMaxChunk(uint32_t) override {}

private:
    // Moves the next turn into the receive buffer once it is due; schedules
    // it when the previous one has been taken. Called with lock_ held.
    void deliverDue() {
        while (rxPos_ >= rx_.size() && next_ < turns_.size() && !dropped_) {
            if (!scheduled_) {
                arrival_ = fakeMs() + turns_[next_].delayMs;
                scheduled_ = true;
            }
            if (arrival_ > fakeMs()) return;
            const Turn& t = turns_[next_++];
            scheduled_ = false;
            rx_.assign(t.bytes.begin(), t.bytes.end());
            rxPos_ = 0;
            if (t.drop) dropped_ = true;
        }
    }

    mutable std::mutex lock_;
    std::vector<Turn> turns_;
    size_t next_ = 0;
    bool scheduled_ = false;
    uint64_t arrival_ = 0;
    std::vector<uint8_t> rx_;
    size_t rxPos_ = 0;
    size_t taken_ = 0;
    bool echo_;
    bool open_ = false;
    bool dropped_ = false;
    bool stopWaits_ = false;
    bool infiniteWait_ = false;
    int opens_ = 0;
    std::string name_;
    uint32_t baud_;
    int32_t transmitted_ = 0;
    FrameDecoder decoder_;
    std::vector<Sent> frames_;
};

}  // namespace korvel::fuzz
