/*
 * Builds and decodes the frame format without any I/O. crc16 folds a buffer through a
 * CheckRegister. FrameBuilder writes escape-stuffed frames into a caller's buffer and folds each
 * unstuffed byte into its own register. FrameDecoder runs a four-state machine over received
 * bytes. A builder is driven as begin, any put calls, then finish or finishEcho; begin resets it,
 * so one builder serves frame after frame. The decoder keeps the command and body of its last good
 * frame until the next head arrives.
 */
#include "protocol/frame_codec.h"

namespace korvel {

uint16_t crc16(const uint8_t* data, size_t length) {
    CheckRegister r;
    for (size_t i = 0; i < length; ++i) r.fold(data[i]);
    return r.value();
}

// Bytes past capacity are dropped, but the flag stays set until the next begin, so a caller checks
// overflowed() once at the end.
void FrameBuilder::store(uint8_t b) {
    if (size_ < capacity_) {
        buffer_[size_++] = b;
    } else {
        overflowed_ = true;
    }
}

void FrameBuilder::putRaw(uint8_t b) { store(b); }

void FrameBuilder::begin(uint8_t command) {
    size_ = 0;
    overflowed_ = false;
    check_.clear();
    // The head pair is stored raw and never folded, so the register covers only the command, data
    // and check bytes.
    store(kFrameEscape);
    store(kFrameHead);
    putByte(command);
}

void FrameBuilder::putByte(uint8_t b) {
    check_.fold(b);
    store(b);
    // Stuffing follows the fold, so the register sees the plain value while the wire sees 0xDE
    // 0xB0, which the receiver can tell from a control pair.
    if (b == kFrameEscape) store(kFrameStuffedEscape);
}

void FrameBuilder::putWord(uint16_t w) {
    putByte(static_cast<uint8_t>(w >> 8));
    putByte(static_cast<uint8_t>(w));
}

void FrameBuilder::putBytes(const uint8_t* source, size_t n) {
    for (size_t i = 0; i < n; ++i) putByte(source ? source[i] : 0);
}

void FrameBuilder::putCheck() {
    // Both bytes are read before either is folded: the register moves on.
    const uint8_t low = check_.low;
    const uint8_t high = check_.high;
    putByte(low);
    putByte(high);
}

void FrameBuilder::finish() {
    putCheck();
    store(kFrameEscape);
    store(kFrameEnd);
}

void FrameBuilder::finishEcho() {
    putCheck();
    while (size_ < kEchoFrameSize && !overflowed_) putByte(0);
    store(kFrameEscape);
}

size_t buildFrame(uint8_t* buffer, size_t capacity, uint8_t command, const uint8_t* data, size_t length) {
    FrameBuilder b(buffer, capacity);
    b.begin(command);
    b.putBytes(data, length);
    b.finish();
    // Returning 0 cannot be confused with a real frame: the shortest one, with no data, is 7
    // bytes.
    return b.overflowed() ? 0 : b.size();
}

void FrameDecoder::reset() {
    state_ = State::Hunt;
    haveCommand_ = false;
    bodySize_ = 0;
    check_.clear();
    fault_ = Fault::None;
}

// Each fault drops the partial frame and its register; next decides whether decoding resumes by
// hunting or inside a new frame.
FrameDecoder::Event FrameDecoder::fail(Fault f, State next) {
    fault_ = f;
    state_ = next;
    haveCommand_ = false;
    bodySize_ = 0;
    check_.clear();
    return Event::BadFrame;
}

// The first byte after the head is the command. The rest, both check bytes included, go to body_,
// which is why dataSize() subtracts 2.
void FrameDecoder::takeData(uint8_t b) {
    check_.fold(b);
    if (!haveCommand_) {
        command_ = b;
        haveCommand_ = true;
        return;
    }
    body_[bodySize_++] = b;
}

FrameDecoder::Event FrameDecoder::push(uint8_t byte) {
    switch (state_) {
    case State::Hunt:
        if (byte == kFrameEscape) state_ = State::HuntEscape;
        return Event::None;
    case State::HuntEscape:
        if (byte == kFrameEscape) return Event::None;  // a doubled escape: look at the next byte
        state_ = State::Hunt;
        if (byte == kFrameHead) {
            state_ = State::Frame;
            haveCommand_ = false;
            bodySize_ = 0;
            check_.clear();
            fault_ = Fault::None;
            return Event::None;
        }
        if (byte == kFrameAck) return Event::Ack;
        if (byte == kFrameReject) return Event::Reject;
        return Event::None;
    case State::Frame:
        if (byte == kFrameEscape) {
            state_ = State::FrameEscape;
            return Event::None;
        }
        // Only bytes after the command go into body_, so 2048 of them fill it and the 2049th fails
        // with TooLong before it is written.
        if (haveCommand_ && bodySize_ >= kCapacity) return fail(Fault::TooLong, State::Hunt);
        takeData(byte);
        return Event::None;
    case State::FrameEscape:
        switch (byte) {
        case kFrameStuffedEscape:
            state_ = State::Frame;
            if (haveCommand_ && bodySize_ >= kCapacity) return fail(Fault::TooLong, State::Hunt);
            takeData(kFrameEscape);
            return Event::None;
        case kFrameEnd: {
            state_ = State::Hunt;
            // At least the two check bytes must have arrived; 0xDE 0x02 0xDE 0x03 alone ends as
            // Empty.
            if (!haveCommand_ || bodySize_ < 2) return fail(Fault::Empty, State::Hunt);
            if (!check_.isZero()) return fail(Fault::Check, State::Hunt);
            // bodySize_ is kept, so data() and dataSize() describe this frame until the next head.
            haveCommand_ = false;
            check_.clear();
            return Event::Frame;
        }
        case kFrameHead: {
            // The sender gave up on the last frame and started over.
            fail(Fault::Restarted, State::Frame);
            return Event::BadFrame;
        }
        case kFrameAck:
        case kFrameReject:
            return fail(Fault::Control, State::Hunt);
        default:
            return fail(Fault::Escape, State::Hunt);
        }
    }
    return Event::None;
}

}  // namespace korvel
