// What the protocol engine and the update worker need of a link to the
// device. The Channel is the real one; tests and fuzzers put an in-memory
// link in its place.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

class ByteLink {
public:
    virtual ~ByteLink() = default;

    // Opening and closing (worker thread; stopLink from any thread).
    virtual bool configureAndOpen(const std::string& portName, uint32_t baudRate, char parity, uint8_t dataBits,
                                  uint8_t stopBits) = 0;
    virtual bool startLink() = 0;
    virtual bool stopLink() = 0;
    virtual bool isOpen() const = 0;
    virtual std::string portName() const = 0;
    virtual uint32_t baudRate() const = 0;

    // Data path (worker thread).
    virtual bool sendBytes(const uint8_t* data, int32_t length) = 0;
    virtual bool sendByte(uint8_t byte) = 0;
    // The next unread byte 0..255, or -1 when none is there. Never waits.
    virtual int16_t readByte() = 0;
    // Both throw CThreadExeption* (code 3) when the link is being stopped.
    virtual bool waitForReceiveData(uint32_t timeoutMs) = 0;
    virtual bool waitForTransmitComplete(uint32_t timeoutMs) = 0;
    virtual void discardReceived() = 0;

    // Accounting of bytes on the line.
    virtual int32_t transmittedTotal() const = 0;
    virtual void resetTransmitTotal() = 0;
    virtual bool markTransmitIdle() = 0;
    // Characters the line carries in ms milliseconds, plus one.
    virtual uint32_t bytesForDuration(uint32_t ms) const = 0;
    // Largest single write; the wake-up stream lowers it.
    virtual void setMaxChunk(uint32_t bytes) = 0;
};

}  // namespace korvel
