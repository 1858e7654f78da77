// The frame format shared by the PC and the devices, without any I/O: the
// CRC-16 check register, a builder that stuffs a frame into a fixed buffer,
// and a byte-at-a-time decoder for the receiving side of a device.
//
// On the wire: 0xDE 0x02, then command, data and the check value (low byte
// first), each 0xDE among them sent as 0xDE 0xB0, then 0xDE 0x03.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_package.h"

namespace korvel {

inline constexpr uint8_t kFrameEscape = 0xDE;
inline constexpr uint8_t kFrameHead = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr uint8_t kFrameAck = 0x06;
inline constexpr uint8_t kFrameReject = 0x15;
inline constexpr uint8_t kFrameStuffedEscape = 0xB0;

// Frames on a line that receives its own transmission are padded to this
// many bytes, so that the purge after sending swallows the whole echo.
inline constexpr size_t kEchoFrameSize = 256;

// The largest frame the system builds is a block frame: command, kind byte,
// block number and the 1026-byte record. Worst case every one of these and
// both check bytes is 0xDE and doubles on the wire.
inline constexpr size_t kMaxFrameData = 1 + 1 + kBlockRecordSize;
inline constexpr size_t kMaxStuffedFrame = 2 + (1 + kMaxFrameData + 2) * 2 + 2;  // 2066
inline constexpr size_t kTransmitBufferSize =
    kMaxStuffedFrame > kEchoFrameSize + 2 ? kMaxStuffedFrame : kEchoFrameSize + 2;

// CRC-16/KERMIT (reflected 0x8408, start 0, no final XOR), kept as the two
// register bytes. Folding a frame's command, data and both received check
// bytes leaves zero exactly when the frame is intact.
struct CheckRegister {
    uint8_t low = 0;
    uint8_t high = 0;

    void clear() { low = high = 0; }
    void fold(uint8_t x) {
        uint8_t t = static_cast<uint8_t>(x ^ low);
        t = static_cast<uint8_t>(t ^ (t << 4));
        low = static_cast<uint8_t>(high ^ (t >> 4) ^ (t << 3));
        high = static_cast<uint8_t>(t ^ (t >> 5));
    }
    uint16_t value() const { return static_cast<uint16_t>(high << 8 | low); }
    bool isZero() const { return low == 0 && high == 0; }
};

uint16_t crc16(const uint8_t* data, size_t length);

// Builds one stuffed frame in a caller-provided buffer. A byte that does not
// fit marks the frame as overflowed; such a frame must not be sent, since a
// truncated frame would look like a line fault to the device.
class FrameBuilder {
public:
    FrameBuilder(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Head, then the command as the first checked byte.
    void begin(uint8_t command);
    void putByte(uint8_t b);
    void putWord(uint16_t w);                        // high byte first
    void putBytes(const uint8_t* source, size_t n);  // null source: n zero bytes
    // Check value and 0xDE 0x03.
    void finish();
    // Echo-line form: check value, zero padding up to kEchoFrameSize bytes,
    // then a lone 0xDE; the final 0x03 is sent on its own after the purge.
    void finishEcho();
    // Stores a byte as it is (head, tail).
    void putRaw(uint8_t b);

    const uint8_t* data() const { return buffer_; }
    size_t size() const { return size_; }
    bool overflowed() const { return overflowed_; }
    const CheckRegister& check() const { return check_; }

private:
    void store(uint8_t b);
    void putCheck();

    uint8_t* buffer_;
    size_t capacity_;
    size_t size_ = 0;
    bool overflowed_ = false;
    CheckRegister check_;
};

// Writes a complete frame into buffer and returns its length, or 0 when it
// does not fit.
size_t buildFrame(uint8_t* buffer, size_t capacity, uint8_t command, const uint8_t* data, size_t length);

// Byte-at-a-time receiver for the device side. It hunts for a head (garbage,
// doubled escapes and control pairs outside a frame are skipped, control
// pairs are reported), collects the de-stuffed bytes and checks the register
// at the end code.
class FrameDecoder {
public:
    enum class Event {
        None,      // byte taken, nothing complete
        Frame,     // a good frame ended: command(), data(), dataSize()
        BadFrame,  // a frame ended or broke off with a fault: see fault()
        Ack,       // 0xDE 0x06 outside a frame
        Reject,    // 0xDE 0x15 outside a frame
    };
    enum class Fault { None, Check, Escape, Control, TooLong, Restarted, Empty };

    // Unstuffed bytes a frame may carry after the command (data and check).
    static constexpr size_t kCapacity = 2048;

    Event push(uint8_t byte);
    void reset();

    bool inFrame() const { return state_ == State::Frame || state_ == State::FrameEscape; }
    uint8_t command() const { return command_; }
    // Data of the last good frame, without the check bytes. A frame sent in
    // echo form also carries its zero padding here.
    const uint8_t* data() const { return body_; }
    size_t dataSize() const { return bodySize_ >= 2 ? bodySize_ - 2 : 0; }
    Fault fault() const { return fault_; }

private:
    enum class State { Hunt, HuntEscape, Frame, FrameEscape };
    Event fail(Fault f, State next);
    void takeData(uint8_t b);

    State state_ = State::Hunt;
    bool haveCommand_ = false;
    uint8_t command_ = 0;
    CheckRegister check_;
    Fault fault_ = Fault::None;
    size_t bodySize_ = 0;
    uint8_t body_[kCapacity];
};

}  // namespace korvel
