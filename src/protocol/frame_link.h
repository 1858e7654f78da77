// The PC's frame layer over a ByteLink: builds a request in place in a fixed
// transmit buffer and sends it with one link call (two on an echoing line),
// and reads replies byte by byte under the protocol's time-outs. Used only on
// the worker thread; it is not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/frame_codec.h"

namespace korvel {

class ByteLink;
class JobContext;

// Milliseconds the link needs to carry bytes at its line speed (rounded up).
uint32_t lineTimeMs(const ByteLink& link, size_t bytes);

// Outcomes of readFrameByte: 0x0000..0x00FF is a data byte, the rest are
// control outcomes (never folded into the check register).
inline constexpr uint16_t kFrameByteEnd = 0x0300;
inline constexpr uint16_t kFrameByteAck = 0x0600;
inline constexpr uint16_t kFrameByteReject = 0x1500;  // also an unknown escape pair
inline constexpr uint16_t kFrameByteTimeout = 0x1300;
inline constexpr uint16_t kFrameByteControl = 0x0100;  // first control value

// finishFrame skips at most this many data bytes; one more fails the frame.
inline constexpr uint32_t kMaxSkippedBytes = 2047;

// Why the last receive operation failed, for the failure reason of a job.
enum class FrameError {
    None,
    NoReply,     // no frame head (or no byte inside a frame) in time
    Damaged,     // bad check value, control code inside the data, over-long or cut-short frame
    LinkClosed,  // the link went away while waiting
    Stopped,     // a stop was requested
};

class FrameLink {
public:
    FrameLink(ByteLink& link, JobContext& job, bool echo);
    FrameLink(const FrameLink&) = delete;
    FrameLink& operator=(const FrameLink&) = delete;

    void setEcho(bool echo) { echo_ = echo; }
    bool echo() const { return echo_; }

    // Transmit side.
    void beginFrame(uint8_t command);
    void putByte(uint8_t b);
    void putWord(uint16_t w);
    void putBytes(const uint8_t* source, size_t n);  // null source: n zero bytes
    // Completes and sends the frame; waits for no reply. False when the frame
    // did not fit the buffer (nothing is sent then) or the link refused it.
    bool sendFrame();
    // A CMD_BLOCK frame straight from a stored record, stuffed on the fly:
    // kindByte < 0 means none. Same result as sendFrame.
    bool sendBlockFrame(int kindByte, uint8_t blockNumber, const uint8_t* record);

    // Receive side.
    // One raw byte 0..255, or -1 for none (time-out or stop request).
    int16_t readLineByte(uint32_t timeoutMs);
    // One de-stuffed byte or a control outcome; 100 ms per raw read.
    uint16_t readFrameByte();
    // Finds the next frame head within timeoutMs and reads its command.
    bool awaitFrame(uint32_t timeoutMs, uint8_t& command);
    bool getByte(uint8_t& out);
    // High byte first; 0 on failure.
    bool getWord(uint16_t& out);
    // Reads n data bytes into destination (null: read and drop them).
    bool getBytes(size_t n, uint8_t* destination);
    // Skips to the end code; good only at 0xDE 0x03 with a zero register.
    bool finishFrame();

    // For tests and the traffic view.
    const uint8_t* transmitData() const { return transmitBuffer_; }
    size_t transmitSize() const { return builder_.size(); }
    bool stopSeen() const { return stopSeen_; }
    // What made the last awaitFrame, get or finishFrame fail.
    FrameError lastError() const { return lastError_; }
    // Bytes handed to the link by the last sendFrame or sendBlockFrame.
    size_t lastFrameBytes() const { return lastFrameBytes_; }

private:
    ByteLink& link_;
    JobContext& job_;
    bool echo_;
    bool stopSeen_ = false;
    FrameError lastError_ = FrameError::None;
    size_t lastFrameBytes_ = 0;
    bool echoEndPending_ = false;
    // A read that found nothing: a stop, a closed link or plain silence.
    FrameError silenceError() const;
    // The same inside a frame, where silence means a damaged frame.
    FrameError cutShortError() const;
    // Echo mode: reads back and drops the echo of count bytes just sent.
    void dropEcho(size_t count);
    CheckRegister receiveCheck_;
    // Fixed, sized for the worst-case block frame; see kTransmitBufferSize.
    uint8_t transmitBuffer_[kTransmitBufferSize];
    FrameBuilder builder_{transmitBuffer_, sizeof transmitBuffer_};
};

}  // namespace korvel
